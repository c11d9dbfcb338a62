// Sends one metrics, one traces and one logs export to a collector with the OpenTelemetry JS
// SDK's OTLP exporters, then prints what was sent as one JSON line.
//   node export.mjs http://127.0.0.1:4318 [FORM]
// FORM is "protobuf" (the default: http/protobuf, uncompressed), "gzip" (http/protobuf with
// compression 'gzip'), "json" (http/json, the -otlp-http exporters), or "grpc" and "grpc-gzip"
// (the -otlp-grpc exporters, uncompressed or gzip; the address is then the OTLP/gRPC listener's).
// Exits 1 when any export is not acknowledged.
import { context, trace } from '@opentelemetry/api';
import { SeverityNumber } from '@opentelemetry/api-logs';
import { OTLPLogExporter as GrpcLogExporter } from '@opentelemetry/exporter-logs-otlp-grpc';
import { OTLPLogExporter as JsonLogExporter } from '@opentelemetry/exporter-logs-otlp-http';
import { OTLPLogExporter as ProtoLogExporter } from '@opentelemetry/exporter-logs-otlp-proto';
import { OTLPMetricExporter as GrpcMetricExporter } from '@opentelemetry/exporter-metrics-otlp-grpc';
import { OTLPMetricExporter as JsonMetricExporter } from '@opentelemetry/exporter-metrics-otlp-http';
import { OTLPMetricExporter as ProtoMetricExporter } from '@opentelemetry/exporter-metrics-otlp-proto';
import { OTLPTraceExporter as GrpcTraceExporter } from '@opentelemetry/exporter-trace-otlp-grpc';
import { OTLPTraceExporter as JsonTraceExporter } from '@opentelemetry/exporter-trace-otlp-http';
import { OTLPTraceExporter as ProtoTraceExporter } from '@opentelemetry/exporter-trace-otlp-proto';
import { resourceFromAttributes } from '@opentelemetry/resources';
import { BatchLogRecordProcessor, LoggerProvider } from '@opentelemetry/sdk-logs';
import { MeterProvider, PeriodicExportingMetricReader } from '@opentelemetry/sdk-metrics';
import { BasicTracerProvider, BatchSpanProcessor } from '@opentelemetry/sdk-trace-base';

const base = process.argv[2];
const form = process.argv[3] ?? 'protobuf';
if (!base || !['protobuf', 'gzip', 'json', 'grpc', 'grpc-gzip'].includes(form)) {
  console.error(
    'usage: node export.mjs http://127.0.0.1:PORT [protobuf|gzip|json|grpc|grpc-gzip]\n' +
      '(for grpc and grpc-gzip, the PORT of the OTLP/gRPC listener)',
  );
  process.exit(2);
}
const json = form === 'json';
const grpc = form.startsWith('grpc');
// OTLP/gRPC exporters take the listener's address alone; OTLP/HTTP ones the signal's URL.
const options = (path) => ({
  url: grpc ? base : `${base}${path}`,
  compression: form.endsWith('gzip') ? 'gzip' : 'none',
});
const LogExporter = grpc ? GrpcLogExporter : json ? JsonLogExporter : ProtoLogExporter;
const MetricExporter = grpc ? GrpcMetricExporter : json ? JsonMetricExporter : ProtoMetricExporter;
const TraceExporter = grpc ? GrpcTraceExporter : json ? JsonTraceExporter : ProtoTraceExporter;

const failures = [];
const exported = { metric_exports: 0, span_exports: 0, log_exports: 0 };

// Wraps an exporter so that every export result is seen here.
function watched(exporter, counter) {
  return new Proxy(exporter, {
    get(target, property) {
      if (property === 'export') {
        return (items, done) =>
          target.export(items, (result) => {
            if (result.code !== 0) failures.push(`${counter}: ${result.error?.message}`);
            else exported[counter] += 1;
            done(result);
          });
      }
      const value = target[property];
      return typeof value === 'function' ? value.bind(target) : value;
    },
  });
}

const resource = resourceFromAttributes({
  'service.name': 'interop',
  'host.name': 'interop-host',
});

// Metrics: a counter, a histogram and a gauge, one point each.
const metricReader = new PeriodicExportingMetricReader({
  exporter: watched(new MetricExporter(options('/v1/metrics')), 'metric_exports'),
  exportIntervalMillis: 3600000,
});
const meterProvider = new MeterProvider({ resource, readers: [metricReader] });
const meter = meterProvider.getMeter('interop-meter', '1.0.0');
meter.createCounter('interop.requests', { unit: '1' }).add(3, { route: '/a' });
const latency = meter.createHistogram('interop.latency', { unit: 'ms' });
for (const v of [5, 12, 40]) latency.record(v, { route: '/a' });
meter.createGauge('interop.temperature', { unit: 'Cel' }).record(21.5);

// Traces: one parent and four children, in one export.
const tracerProvider = new BasicTracerProvider({
  resource,
  spanProcessors: [
    new BatchSpanProcessor(
      watched(new TraceExporter(options('/v1/traces')), 'span_exports'),
    ),
  ],
});
const tracer = tracerProvider.getTracer('interop-tracer');
const parent = tracer.startSpan('parent');
for (let i = 0; i < 4; i += 1) {
  const ctx = trace.setSpan(context.active(), parent);
  const child = tracer.startSpan(`child-${i}`, { attributes: { index: i } }, ctx);
  child.addEvent('step', { 'step.number': i });
  child.end();
}
parent.end();

// Logs: a string body, a map body and a record with only attributes.
const loggerProvider = new LoggerProvider({
  resource,
  processors: [
    new BatchLogRecordProcessor(
      watched(new LogExporter(options('/v1/logs')), 'log_exports'),
    ),
  ],
});
const logger = loggerProvider.getLogger('interop-logger');
logger.emit({ severityNumber: SeverityNumber.INFO, severityText: 'INFO', body: 'hello, store' });
logger.emit({ severityNumber: SeverityNumber.WARN, body: { answer: 42, ok: true } });
logger.emit({ severityNumber: SeverityNumber.ERROR, attributes: { 'error.type': 'none' } });

await meterProvider.forceFlush();
await tracerProvider.forceFlush();
await loggerProvider.forceFlush();
await Promise.all([meterProvider.shutdown(), tracerProvider.shutdown(), loggerProvider.shutdown()]);

console.log(JSON.stringify({ ...exported, failures }));
process.exit(failures.length === 0 ? 0 : 1);
