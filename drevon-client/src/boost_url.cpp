// Boost.URL's compiled part, built into this library.
#include <boost/url/src.hpp>
