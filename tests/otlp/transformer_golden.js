// Serializes the fixture data of fixture_documents.cpp with @opentelemetry/otlp-transformer
// (the OpenTelemetry JavaScript SDK's OTLP/HTTP JSON serializer) into golden/*.json.
// Run by scripts/otlp-golden, which installs the package into a temporary directory.
const fs = require('fs');
const path = require('path');
const { JsonTraceSerializer, JsonMetricsSerializer, JsonLogsSerializer } = require('@opentelemetry/otlp-transformer');
const { AggregationTemporality, DataPointType } = require('@opentelemetry/sdk-metrics');
const { ValueType } = require('@opentelemetry/api');

const out = process.argv[2];
const resource = { attributes: { 'service.name': 'fixture', 'service.version': '1.0.0' } };
const scope = { name: 'kelvane', version: '1.0.0' };
const hr = (nanos) => [Number(nanos / 1000000000n), Number(nanos % 1000000000n)];

const span = {
  spanContext: () => ({ traceId: '0102030405060708090a0b0c0d0e0f10', spanId: 'a0a1a2a3a4a5a6a7', traceFlags: 1 }),
  parentSpanContext: { spanId: 'b0b1b2b3b4b5b6b7', isRemote: false },
  name: 'post',
  kind: 2, // CLIENT
  startTime: hr(1700000000000000000n),
  endTime: hr(1700000000250000000n),
  attributes: { 'http.status': '503' },
  droppedAttributesCount: 0,
  events: [],
  droppedEventsCount: 0,
  status: { code: 2, message: 'boom' },
  links: [],
  droppedLinksCount: 0,
  resource,
  instrumentationScope: scope,
};

const times = { startTime: hr(1700000000000000000n), endTime: hr(1700000005000000000n) };
const metrics = {
  resource,
  scopeMetrics: [{
    scope,
    metrics: [
      {
        descriptor: { name: 'c_total', description: 'Counted', unit: '', valueType: ValueType.INT },
        aggregationTemporality: AggregationTemporality.CUMULATIVE,
        dataPointType: DataPointType.SUM,
        isMonotonic: true,
        dataPoints: [{ attributes: { kind: 'x' }, ...times, value: 7 }],
      },
      {
        descriptor: { name: 'g', description: 'Gauged', unit: '', valueType: ValueType.INT },
        aggregationTemporality: AggregationTemporality.CUMULATIVE,
        dataPointType: DataPointType.GAUGE,
        dataPoints: [{ attributes: {}, ...times, value: -3 }],
      },
      {
        descriptor: { name: 'h_ns', description: 'Timed', unit: 'ns', valueType: ValueType.INT },
        aggregationTemporality: AggregationTemporality.CUMULATIVE,
        dataPointType: DataPointType.HISTOGRAM,
        dataPoints: [{
          attributes: {},
          ...times,
          value: {
            buckets: {
              boundaries: [1, 10, 100, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10],
              counts: [0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1],
            },
            count: 3, sum: 20000002005, min: 5, max: 20000000000,
          },
        }],
      },
    ],
  }],
};

const log = {
  hrTime: hr(1700000001000000000n),
  hrTimeObserved: hr(1700000001000000500n),
  severityNumber: 9,
  severityText: 'INFO',
  body: 'participant.discovered',
  eventName: 'participant.discovered',
  attributes: { component: 'discovery', guid_prefix: '0102' },
  droppedAttributesCount: 0,
  resource,
  instrumentationScope: scope,
};

const write = (name, bytes) => fs.writeFileSync(path.join(out, name), Buffer.from(bytes).toString('utf8') + '\n');
write('traces.json', JsonTraceSerializer.serializeRequest([span]));
write('metrics.json', JsonMetricsSerializer.serializeRequest(metrics));
write('logs.json', JsonLogsSerializer.serializeRequest([log]));
