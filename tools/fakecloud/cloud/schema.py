"""Requests checked against the cloud's OpenAPI documents (api/core.yaml and
api/platform.yaml), as a typed server's model binding checks them before its
handler runs: the content type of a body, the body itself (types, required
members, null where none is allowed, formats, integer ranges) and the path
and query parameters.

It reads the subset of OpenAPI 3.0 that the documents use: type, format,
nullable, properties, required, items, additionalProperties and local $ref.
Members the schema does not name are accepted, as a server that ignores
unknown JSON members does; so are names in another case only where the
schema does not require them."""
import datetime
import fnmatch
import json
import math
import os
import re

import yaml

from . import util

DOCUMENTS = [os.path.join(os.path.dirname(__file__), "..", "..", "..", "api", name)
             for name in ("core.yaml", "platform.yaml")]

INT_RANGES = {"int32": (-(1 << 31), (1 << 31) - 1), "int64": (-(1 << 63), (1 << 63) - 1)}
DATE_TIME_RE = re.compile(r"^\d{4}-\d{2}-\d{2}[Tt]\d{2}:\d{2}:\d{2}(\.\d+)?([Zz]|[+-]\d{2}:\d{2})?$")
EMAIL_RE = re.compile(r"^[^@\s]+@[^@\s]+$")
NO_BODY = "A non-empty request body is required."


class Invalid:
    """What is wrong with a request: the answer's status (400, or 415 for a
    content type the operation does not take) and the problems by place
    ("$.devices[0].port", a parameter's name, or "$" for the whole body)."""

    def __init__(self, status, errors):
        self.status = status
        self.errors = errors

    def messages(self):
        return [f"{where}: {text}" for where, texts in self.errors.items() for text in texts]


def kind_of(value):
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "a boolean"
    if isinstance(value, int):
        return "an integer"
    if isinstance(value, float):
        return "a number"
    if isinstance(value, str):
        return "a string"
    if isinstance(value, list):
        return "an array"
    return "an object"


def shown(value):
    text = json.dumps(value)
    return text if len(text) <= 40 else text[:37] + "..."


class Document:
    def __init__(self, path):
        # libyaml's loader when there is one: the pure Python one takes
        # about a second for the two documents, at every start.
        with open(path, encoding="utf-8") as f:
            self.doc = yaml.load(f, Loader=getattr(yaml, "CSafeLoader", yaml.SafeLoader))

    def resolve(self, schema):
        seen = 0
        while isinstance(schema, dict) and "$ref" in schema:
            ref = schema["$ref"]
            if not ref.startswith("#/"):
                raise ValueError(f"only local references are read: {ref}")
            node = self.doc
            for part in ref[2:].split("/"):
                node = node[part]
            schema = node
            seen += 1
            if seen > 32:
                raise ValueError(f"a reference loops: {ref}")
        return schema

    # Values decoded from JSON.

    def check(self, value, schema, where, errors):
        schema = self.resolve(schema)
        if schema is True or schema is None or schema == {}:
            return
        if value is None:
            if not schema.get("nullable"):
                errors.setdefault(where, []).append("null is not allowed here")
            return
        kind = schema.get("type")
        if kind is None and ("properties" in schema or "additionalProperties" in schema):
            kind = "object"
        if kind == "object":
            self.check_object(value, schema, where, errors)
        elif kind == "array":
            if not isinstance(value, list):
                errors.setdefault(where, []).append(f"expected an array, got {kind_of(value)} {shown(value)}")
                return
            for i, item in enumerate(value):
                self.check(item, schema.get("items", {}), f"{where}[{i}]", errors)
        elif kind == "string":
            if not isinstance(value, str):
                errors.setdefault(where, []).append(f"expected a string, got {kind_of(value)} {shown(value)}")
                return
            problem = string_format_problem(value, schema.get("format"))
            if problem:
                errors.setdefault(where, []).append(problem)
        elif kind == "integer":
            problem = integer_problem(value, schema.get("format"))
            if problem:
                errors.setdefault(where, []).append(problem)
        elif kind == "number":
            if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
                errors.setdefault(where, []).append(f"expected a number, got {kind_of(value)} {shown(value)}")
        elif kind == "boolean":
            if not isinstance(value, bool):
                errors.setdefault(where, []).append(f"expected true or false, got {kind_of(value)} {shown(value)}")

    def check_object(self, value, schema, where, errors):
        if not isinstance(value, dict):
            errors.setdefault(where, []).append(f"expected an object, got {kind_of(value)} {shown(value)}")
            return
        properties = schema.get("properties", {})
        for name in schema.get("required", []):
            if name not in value:
                errors.setdefault(f"{where}.{name}", []).append("a required member is missing")
        for name, member in value.items():
            if name in properties:
                self.check(member, properties[name], f"{where}.{name}", errors)
            elif isinstance(schema.get("additionalProperties"), dict):
                self.check(member, schema["additionalProperties"], f"{where}.{name}", errors)

    # Parameters: text from the query or the path.

    def check_text(self, text, schema, where, errors):
        schema = self.resolve(schema)
        kind = schema.get("type")
        problem = None
        if kind == "integer":
            try:
                problem = integer_problem(int(text, 10), schema.get("format"))
            except ValueError:
                problem = f"expected an integer, got {shown(text)}"
        elif kind == "number":
            try:
                float(text)
            except ValueError:
                problem = f"expected a number, got {shown(text)}"
        elif kind == "boolean":
            if text.lower() not in ("true", "false"):
                problem = f"expected true or false, got {shown(text)}"
        elif kind == "string":
            problem = string_format_problem(text, schema.get("format"))
        if problem:
            errors.setdefault(where, []).append(problem)


def integer_problem(value, fmt):
    if isinstance(value, bool) or not isinstance(value, int):
        return f"expected an integer, got {kind_of(value)} {shown(value)}"
    low, high = INT_RANGES.get(fmt, (None, None))
    if low is not None and not low <= value <= high:
        return f"{value} is outside the {fmt} range"
    return None


def string_format_problem(text, fmt):
    if fmt == "uuid" and not util.is_uuid(text):
        return f"expected a UUID, got {shown(text)}"
    if fmt == "date-time":
        if not DATE_TIME_RE.match(text):
            return f"expected an RFC 3339 date and time, got {shown(text)}"
        try:
            datetime.datetime.fromisoformat(re.sub(r"[Zz]$", "+00:00", text).replace("t", "T"))
        except ValueError:
            return f"expected an RFC 3339 date and time, got {shown(text)}"
    if fmt == "email" and not EMAIL_RE.match(text):
        return f"expected an e-mail address, got {shown(text)}"
    return None


def media_type(header):
    return (header or "").split(";", 1)[0].strip().lower()


class Operation:
    """One operation of a document: its parameters and the media types and
    schemas of its body."""

    def __init__(self, document, method, path_item, operation):
        self.document = document
        self.method = method
        params = {}
        for p in list(path_item.get("parameters", [])) + list(operation.get("parameters", [])):
            p = document.resolve(p)
            params[(p["name"], p["in"])] = p
        self.params = list(params.values())
        body = document.resolve(operation.get("requestBody")) if operation.get("requestBody") else None
        self.body_types = dict((body or {}).get("content", {}))
        self.body_required = body is not None and body.get("required", True)

    def check(self, req):
        """None when the request is one the operation takes, else `Invalid`."""
        errors = {}
        for p in self.params:
            name, where = p["name"], p["in"]
            schema = self.document.resolve(p.get("schema", {}))
            if where == "path":
                if name in req.route:
                    self.document.check_text(req.route[name], schema, name, errors)
            elif where == "query":
                if p.get("style") == "deepObject":
                    continue
                values = req.params.get(name)
                if not values:
                    if p.get("required"):
                        errors.setdefault(name, []).append("a required parameter is missing")
                    continue
                item = self.document.resolve(schema.get("items", {})) if schema.get("type") == "array" else schema
                for value in values if schema.get("type") == "array" else values[:1]:
                    self.document.check_text(value, item, name, errors)
        if self.body_types:
            invalid = self.check_body(req, errors)
            if invalid is not None:
                return invalid
        return Invalid(400, errors) if errors else None

    def check_body(self, req, errors):
        given = media_type(req.header("Content-Type"))
        if not req.body and not given:
            if self.body_required:
                errors.setdefault("$", []).append(NO_BODY)
            return None
        schema = None
        for declared, content in self.body_types.items():
            if fnmatch.fnmatchcase(given, declared.lower()):
                schema = (content or {}).get("schema", {})
                break
        else:
            return Invalid(415, {"Content-Type": [
                f"{given or 'no content type'} is not one of {', '.join(self.body_types)}"]})
        if not req.body:
            if self.body_required:
                errors.setdefault("$", []).append(NO_BODY)
            return None
        if not given.endswith("json"):
            return None
        try:
            value = json.loads(req.body)
        except ValueError as e:
            errors.setdefault("$", []).append(f"the body is not JSON: {e}")
            return None
        self.document.check(value, schema, "$", errors)
        return None


class Operations:
    """Every operation of the documents, by method and path template (the
    fake cloud's routes use the documents' templates)."""

    def __init__(self, paths=DOCUMENTS):
        self.ops = {}
        for path in paths:
            document = Document(path)
            for template, item in (document.doc.get("paths") or {}).items():
                for method, operation in item.items():
                    if method in ("get", "put", "post", "delete", "patch", "head", "options"):
                        self.ops[(method.upper(), template)] = Operation(document, method.upper(), item, operation)

    def find(self, method, template):
        return self.ops.get((method.upper(), template))
