"""The daemon's OTLP documents for the fixture data equal, value for value, what the
OpenTelemetry JavaScript SDK's serializer writes for the same data (golden/)."""

import json
import subprocess
import sys
import unittest

import otlp_shapes

FIXTURE = sys.argv.pop(1)


class TransformerShapes(unittest.TestCase):
    def test_documents_equal_the_serializers(self):
        lines = subprocess.run([FIXTURE], check=True, capture_output=True, text=True).stdout.splitlines()
        self.assertEqual(len(lines), 3)
        for signal, line in zip(("traces", "metrics", "logs"), lines):
            with self.subTest(signal=signal):
                ours = json.loads(line)
                self.assertEqual(otlp_shapes.normalize(ours), otlp_shapes.normalize(otlp_shapes.golden(signal)))
                self.assertEqual(otlp_shapes.shape_problems(ours, signal), [])

    def test_shape_check_sees_a_wrong_member(self):
        document = otlp_shapes.golden("logs")
        record = document["resourceLogs"][0]["scopeLogs"][0]["logRecords"][0]
        record["severity"] = record.pop("severityNumber")
        record["timeUnixNano"] = "not a number"
        with self.assertRaises(ValueError):
            otlp_shapes.shape_problems(document, "logs")
        record["timeUnixNano"] = "1"
        self.assertEqual(len(otlp_shapes.shape_problems(document, "logs")), 3)


if __name__ == "__main__":
    unittest.main()
