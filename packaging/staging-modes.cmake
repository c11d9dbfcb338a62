# Run by CPack on its staging tree before the package is made: every directory becomes 0755.
# CPack creates the directories with the builder's umask, and a umask of 077 would otherwise
# put /usr, /etc and /lib into the package as 0700 (dpkg keeps existing directories' modes,
# but a fresh /etc/tarn would stay 0700). Files get their modes from the install() rules.
file(GLOB_RECURSE entries LIST_DIRECTORIES true "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
foreach(entry IN LISTS entries)
  if(IS_DIRECTORY "${entry}" AND NOT IS_SYMLINK "${entry}")
    file(CHMOD "${entry}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
         GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endif()
endforeach()
