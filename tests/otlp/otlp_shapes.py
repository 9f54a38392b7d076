"""OTLP/HTTP JSON documents compared with what the OpenTelemetry JavaScript SDK's
serializer writes (golden/*.json, from scripts/otlp-golden).

The JSON mapping of OTLP lets 64-bit integers be written as decimal strings or as
numbers; normalize() reads both as numbers. Shapes are the (path, type) pairs and the key
sets of every object, list indices left out, so that a document of other data can be
checked against the golden one of the same kind.
"""

import json
import os

GOLDEN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "golden")
INT64_KEYS = {"timeUnixNano", "startTimeUnixNano", "endTimeUnixNano", "observedTimeUnixNano",
              "asInt", "count", "bucketCounts"}
# Members the serializer leaves out when they have no value.
OPTIONAL_KEYS = {"parentSpanId", "message", "min", "max"}
# A metric holds exactly one of these.
METRIC_KINDS = {"sum", "gauge", "histogram"}


def golden(signal):
    with open(os.path.join(GOLDEN, signal + ".json"), encoding="utf-8") as file:
        return json.load(file)


def normalize(value, key=None):
    if isinstance(value, dict):
        return {k: normalize(v, k) for k, v in value.items()}
    if isinstance(value, list):
        return [normalize(v, key) for v in value]
    if key in INT64_KEYS and isinstance(value, str):
        if not value.lstrip("-").isdigit():
            raise ValueError(f"{key}: {value!r} is not a 64-bit integer")
        return int(value)
    return value


def _type(value):
    if isinstance(value, bool):
        return "bool"
    if isinstance(value, (int, float)):
        return "number"
    if isinstance(value, str):
        return "string"
    return type(value).__name__


def _walk(value, path, keys, types):
    if isinstance(value, dict):
        keys.setdefault(path, []).append(set(value))
        for k, v in value.items():
            # Attribute lists have one shape wherever they are.
            _walk(v, "attributes" if k == "attributes" else path + "." + k, keys, types)
    elif isinstance(value, list):
        types.add((path, "list"))
        for v in value:
            _walk(v, path + "[]", keys, types)
    else:
        types.add((path, _type(value)))


def shape(document):
    keys, types = {}, set()
    _walk(normalize(document), "", keys, types)
    return keys, types


def shape_problems(document, signal):
    """What in document does not have the golden document's shape; empty when all does."""
    golden_keys, golden_types = shape(golden(signal))
    keys, types = shape(document)
    problems = [f"{path}: {kind} where the serializer has none" for path, kind in sorted(types - golden_types)]
    for path, instances in keys.items():
        expected = set().union(*golden_keys.get(path, [set()]))
        for present in instances:
            if present - expected:
                problems.append(f"{path}: unexpected {sorted(present - expected)}")
            if expected - present - OPTIONAL_KEYS - METRIC_KINDS:
                problems.append(f"{path}: missing {sorted(expected - present - OPTIONAL_KEYS - METRIC_KINDS)}")
            if expected & METRIC_KINDS and len(present & METRIC_KINDS) != 1:
                problems.append(f"{path}: not exactly one of {sorted(METRIC_KINDS)}")
    return problems
