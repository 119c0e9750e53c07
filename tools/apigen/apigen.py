#!/usr/bin/python3
"""Generates a typed C++ client from an OpenAPI 3.0 document.

For every operation the client gets request builders, plain calls on
`Client`, calls with reply parsing on `ClientWithResponses`, a reply parser
and a reply record; for every schema a record with its JSON reader and
writer. The shared runtime (HTTP, parameter rendering, JSON rules) lives in
src/clients/httpclient; this script only writes what differs per document.

Output, below --out-dir/<include prefix>/:
  records.h         the records and their public JSON functions
  records_json.h    the record readers and writers (for the generated .cpp)
  client.h          parameter and reply records, builders, parsers, clients
  client.cpp        construction and options
  ops_<tag>.cpp     the operations of one tag
  records_<n>.cpp   the JSON readers and writers, split so they build in
                    parallel

Usage:
  apigen.py --document api/core.yaml --namespace core_api \
      --include-prefix clients/core_api --out-dir build/generated [--list-outputs]

The output depends only on the document, so runs are repeatable; a file whose
content did not change is not rewritten, so it is not compiled again.
"""

import argparse
import math
import os
import re
import sys

import yaml

METHODS = ("get", "put", "post", "delete", "patch", "head", "options")
CPP_KEYWORDS = {
    "alignas", "alignof", "and", "asm", "auto", "bool", "break", "case", "catch", "char", "class", "const",
    "constexpr", "continue", "default", "delete", "do", "double", "else", "enum", "explicit", "export",
    "extern", "false", "float", "for", "friend", "goto", "if", "inline", "int", "long", "mutable",
    "namespace", "new", "noexcept", "not", "nullptr", "operator", "or", "private", "protected", "public",
    "register", "return", "short", "signed", "sizeof", "static", "struct", "switch", "template", "this",
    "throw", "true", "try", "typedef", "typeid", "typename", "union", "unsigned", "using", "virtual",
    "void", "volatile", "while", "xor", "errno", "assert",
}
MEMBERS_PER_FILE = 250
RT = "::brisol::httpclient"


class DocumentError(Exception):
    pass


# ---- names -------------------------------------------------------------------


def upper_first(text):
    return text[:1].upper() + text[1:]


def pascal_words(text):
    """"signin-with-apple" -> "SigninWithApple"; "{userCode}" -> "UserCode"."""
    parts = re.split(r"[^A-Za-z0-9]+", text)
    return "".join(upper_first(p) for p in parts if p)


def member_name(key):
    name = pascal_words(key) if re.search(r"[^A-Za-z0-9_]", key) else upper_first(key)
    if not name or name[0].isdigit():
        name = "N" + name
    return name


def snake(text):
    s = re.sub(r"[^A-Za-z0-9]+", "_", text)
    s = re.sub(r"([a-z0-9])([A-Z])", r"\1_\2", s).lower().strip("_")
    if not s or s[0].isdigit():
        s = "p_" + s
    if s in CPP_KEYWORDS:
        s += "_"
    return s


def operation_name(method, path):
    name = upper_first(method.lower())
    for segment in path.split("/"):
        if not segment:
            continue
        if segment.startswith("{") and segment.endswith("}"):
            name += upper_first(segment[1:-1])
        else:
            name += pascal_words(segment)
    return name


def cpp_string(text):
    out = ['"']
    for ch in text:
        if ch in '"\\':
            out.append("\\" + ch)
        elif ch == "\n":
            out.append("\\n")
        elif ord(ch) < 0x20:
            out.append("\\x%02x" % ord(ch))
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


# ---- model -------------------------------------------------------------------


class Type:
    """A value type of the document.

    kind: string, email, uuid, datetime, int32, int64, double, bool, raw, file,
    record, alias, list, map.
    """

    def __init__(self, kind, name=None, item=None):
        self.kind = kind
        self.name = name  # record or alias name
        self.item = item  # element type of list and map

    def cpp(self, ns):
        """The C++ type, fully qualified so that a member may share its name."""
        simple = {
            "string": "std::string",
            "email": "std::string",
            "uuid": RT + "::Uuid",
            "datetime": RT + "::DateTime",
            "int32": "int32_t",
            "int64": "int64_t",
            "double": "double",
            "bool": "bool",
            "raw": RT + "::RawJson",
            "file": RT + "::File",
        }
        if self.kind in simple:
            return simple[self.kind]
        if self.kind in ("record", "alias"):
            return "::brisol::%s::%s" % (ns, self.name)
        if self.kind == "list":
            return "std::vector<%s>" % self.item.cpp(ns)
        if self.kind == "map":
            if self.item.kind == "raw":
                return RT + "::JsonObject"
            return "std::map<std::string, %s>" % self.item.cpp(ns)
        raise DocumentError("no C++ type for %s" % self.kind)


class Member:
    def __init__(self, key, name, type_, presence):
        self.key = key
        self.name = name
        self.type = type_
        self.presence = presence  # required, nullable, omitted
        self.boxed = False


class Record:
    def __init__(self, name, description):
        self.name = name
        self.description = description
        self.members = []
        self.extra = None  # Type of additional members, or None
        self.extra_nullable = False


class Param:
    def __init__(self, name, location, type_, required):
        self.name = name
        self.location = location
        self.type = type_
        self.required = required
        self.cpp_name = snake(name)
        self.member = member_name(name)


class Operation:
    def __init__(self, name, method, path, tag):
        self.name = name
        self.method = method
        self.path = path
        self.tag = tag
        self.path_params = []
        self.query_params = []
        self.body = None  # Type of the JSON body
        self.has_body = False
        self.json_body = False
        self.plus_json_body = False
        self.replies = []  # (code, Type), ascending
        self.summary = ""

    def params_record(self):
        return self.name + "Params" if self.query_params else None


class Document:
    def __init__(self, raw):
        self.raw = raw
        self.schemas = raw.get("components", {}).get("schemas", {}) or {}
        self.records = {}
        self.aliases = {}  # name -> Type
        self.operations = []

    # -- references --

    def resolve(self, node, where):
        seen = 0
        while isinstance(node, dict) and "$ref" in node:
            ref = node["$ref"]
            if not ref.startswith("#/"):
                raise DocumentError("%s: only local references are supported (%s)" % (where, ref))
            target = self.raw
            for part in ref[2:].split("/"):
                if not isinstance(target, dict) or part not in target:
                    raise DocumentError("%s: unresolved reference %s" % (where, ref))
                target = target[part]
            node = target
            seen += 1
            if seen > 20:
                raise DocumentError("%s: reference loop at %s" % (where, ref))
        return node

    # -- schemas --

    def schema_type(self, schema, where):
        """The Type of a schema and whether it allows null itself."""
        if schema is None:
            raise DocumentError("%s: missing schema" % where)
        nullable = bool(schema.get("nullable", False))
        if "allOf" in schema:
            parts = schema["allOf"]
            if len(parts) != 1:
                raise DocumentError("%s: allOf with more than one schema is not supported" % where)
            inner, inner_nullable = self.schema_type(parts[0], where)
            return inner, nullable or inner_nullable
        if "oneOf" in schema or "anyOf" in schema:
            raise DocumentError("%s: oneOf and anyOf are not supported" % where)
        if "$ref" in schema:
            name = schema["$ref"].rsplit("/", 1)[-1]
            if not schema["$ref"].startswith("#/components/schemas/"):
                raise DocumentError("%s: schema references must point to #/components/schemas" % where)
            if name not in self.schemas:
                raise DocumentError("%s: unknown schema %s" % (where, name))
            target = self.schemas[name]
            if self.is_record_schema(target):
                return Type("record", name), nullable
            if target.get("type") == "string" and not target.get("format"):
                self.aliases[name] = Type("string")
                return Type("alias", name), nullable
            inner, inner_nullable = self.schema_type(target, "#/components/schemas/" + name)
            return inner, nullable or inner_nullable
        kind = schema.get("type")
        fmt = schema.get("format")
        if kind == "string":
            mapping = {None: "string", "uuid": "uuid", "date-time": "datetime", "email": "email",
                       "binary": "file", "byte": "string", "password": "string", "uri": "string"}
            if fmt not in mapping:
                raise DocumentError("%s: string format %r is not supported" % (where, fmt))
            return Type(mapping[fmt]), nullable
        if kind == "integer":
            if fmt in ("int32",):
                return Type("int32"), nullable
            if fmt in ("int64", None):
                return Type("int64"), nullable
            raise DocumentError("%s: integer format %r is not supported" % (where, fmt))
        if kind == "number":
            if fmt in ("double", "float", None):
                return Type("double"), nullable
            raise DocumentError("%s: number format %r is not supported" % (where, fmt))
        if kind == "boolean":
            return Type("bool"), nullable
        if kind == "array":
            item, _ = self.schema_type(schema.get("items"), where + ".items")
            if item.kind == "email":
                raise DocumentError("%s: lists of e-mail addresses are not supported" % where)
            return Type("list", item=item), nullable
        if kind == "object" or (kind is None and ("properties" in schema or "additionalProperties" in schema)):
            if schema.get("properties"):
                raise DocumentError("%s: inline records are not supported; name them under components" % where)
            extra = schema.get("additionalProperties", True)
            if extra is True or extra == {}:
                return Type("map", item=Type("raw")), nullable
            if extra is False:
                raise DocumentError("%s: an object without members is not supported" % where)
            item, _ = self.schema_type(extra, where + ".additionalProperties")
            return Type("map", item=item), nullable
        if kind is None and not schema.get("properties"):
            return Type("raw"), True
        raise DocumentError("%s: schema type %r is not supported" % (where, kind))

    @staticmethod
    def is_record_schema(schema):
        return bool(schema.get("properties")) and schema.get("type", "object") == "object"

    def build_records(self):
        for name, schema in self.schemas.items():
            where = "#/components/schemas/" + name
            if not isinstance(schema, dict):
                raise DocumentError("%s: not a schema" % where)
            if not self.is_record_schema(schema):
                if schema.get("type") == "string" and not schema.get("format"):
                    self.aliases[name] = Type("string")
                continue
            record = Record(name, schema.get("description", ""))
            required = set(schema.get("required", []) or [])
            names = set()
            for key, prop in schema["properties"].items():
                type_, nullable = self.schema_type(prop, "%s.%s" % (where, key))
                if key in required:
                    presence = "required"
                elif nullable and not prop.get("x-omit-when-absent", False):
                    presence = "nullable"
                else:
                    presence = "omitted"
                name_ = member_name(key)
                if name_ == name:
                    name_ += "_"
                if name_ in names:
                    raise DocumentError("%s: two members named %s" % (where, name_))
                names.add(name_)
                record.members.append(Member(key, name_, type_, presence))
            extra = schema.get("additionalProperties")
            if extra not in (None, False):
                if extra is True or extra == {}:
                    record.extra = Type("raw")
                    record.extra_nullable = False
                else:
                    record.extra, record.extra_nullable = self.schema_type(extra, where + ".additionalProperties")
                for bad in ("AdditionalProperties", "Get", "Set"):
                    if bad in names:
                        raise DocumentError("%s: member %s clashes with the extra members" % (where, bad))
            self.records[name] = record
        self.mark_boxes()

    def mark_boxes(self):
        """Members that hold their own record (directly or through others) by
        value are kept in a Box, so the record can be defined at all."""

        def contained(type_):
            return type_.name if type_.kind == "record" else None

        for record in self.records.values():
            for member in record.members:
                target = contained(member.type)
                if target is None or member.presence == "required":
                    continue
                # Does `target` reach `record` by value?
                stack, seen = [target], set()
                while stack:
                    current = stack.pop()
                    if current == record.name:
                        member.boxed = True
                        break
                    if current in seen:
                        continue
                    seen.add(current)
                    for m in self.records[current].members:
                        t = contained(m.type)
                        if t is not None and not m.boxed:
                            stack.append(t)
            for member in record.members:
                if member.presence == "required" and contained(member.type) == record.name:
                    raise DocumentError("record %s holds itself as a required member" % record.name)

    def record_order(self):
        """Records so that each comes after those it holds by value or in
        lists; document order otherwise."""
        order, state = [], {}

        def visit(name):
            if state.get(name) == "done":
                return
            if state.get(name) == "busy":
                return  # a loop, broken by a Box
            state[name] = "busy"
            for member in self.records[name].members:
                if member.boxed:
                    continue
                t = member.type
                while t.kind in ("list", "map"):
                    t = t.item
                if t.kind == "record":
                    visit(t.name)
            state[name] = "done"
            order.append(name)

        for name in self.records:
            visit(name)
        return [self.records[n] for n in order]

    # -- operations --

    def build_operations(self):
        paths = self.raw.get("paths") or {}
        names = set()
        for path, item in paths.items():
            item = self.resolve(item, path)
            shared = item.get("parameters", []) or []
            for method in METHODS:
                if method not in item:
                    continue
                raw_op = item[method]
                name = raw_op.get("operationId") or operation_name(method, path)
                name = pascal_words(name) if not re.fullmatch(r"[A-Za-z][A-Za-z0-9]*", name) else upper_first(name)
                if name in names:
                    raise DocumentError("%s %s: operation name %s used twice" % (method.upper(), path, name))
                names.add(name)
                tags = raw_op.get("tags") or ["default"]
                op = Operation(name, method.upper(), path, tags[0])
                op.summary = raw_op.get("summary", "")
                self.build_params(op, shared + (raw_op.get("parameters", []) or []))
                self.build_body(op, raw_op.get("requestBody"))
                self.build_replies(op, raw_op.get("responses") or {})
                self.operations.append(op)

    def build_params(self, op, raw_params):
        where = "%s %s" % (op.method, op.path)
        in_path = re.findall(r"{([^}]+)}", op.path)
        by_key = {}
        for raw in raw_params:
            raw = self.resolve(raw, where)
            by_key[(raw["name"], raw["in"])] = raw
        for raw in by_key.values():
            location = raw["in"]
            type_, _ = self.schema_type(raw.get("schema"), "%s parameter %s" % (where, raw["name"]))
            param = Param(raw["name"], location, type_, bool(raw.get("required", False)))
            if location == "path":
                if raw["name"] not in in_path:
                    raise DocumentError("%s: path parameter %s is not in the path" % (where, raw["name"]))
                if type_.kind not in ("string", "uuid", "alias", "int32", "int64"):
                    raise DocumentError("%s: path parameter %s has an unsupported type" % (where, raw["name"]))
                op.path_params.append(param)
            elif location == "query":
                style = raw.get("style", "form" if type_.kind != "map" else "deepObject")
                if type_.kind == "map":
                    if style != "deepObject" or type_.item.kind not in ("string", "alias"):
                        raise DocumentError("%s: query map %s must be a deepObject of text" % (where, raw["name"]))
                elif style != "form" or raw.get("explode", True) is not True:
                    raise DocumentError("%s: query parameter %s must be form style, exploded" % (where, raw["name"]))
                elif type_.kind in ("list", "raw", "file", "record", "email"):
                    raise DocumentError("%s: query parameter %s has an unsupported type" % (where, raw["name"]))
                op.query_params.append(param)
            elif location == "header" or location == "cookie":
                raise DocumentError("%s: %s parameters are not supported" % (where, location))
        order = {name: i for i, name in enumerate(in_path)}
        if sorted(order) != sorted(p.name for p in op.path_params):
            raise DocumentError("%s: every path parameter needs a definition" % where)
        op.path_params.sort(key=lambda p: order[p.name])
        taken = {"server", "ctx", "body", "params", "content_type", "editors"}
        for p in op.path_params:
            if p.cpp_name in taken:
                p.cpp_name += "_param"
            taken.add(p.cpp_name)

    def build_body(self, op, raw_body):
        if raw_body is None:
            return
        where = "%s %s request body" % (op.method, op.path)
        raw_body = self.resolve(raw_body, where)
        content = raw_body.get("content") or {}
        op.has_body = True
        schema = None
        for media, entry in content.items():
            if media == "application/json":
                op.json_body = True
                schema = entry.get("schema")
            elif media == "application/*+json":
                op.plus_json_body = True
                schema = schema or entry.get("schema")
        if schema is not None:
            op.body, _ = self.schema_type(schema, where)
            if op.body.kind == "email":
                op.body = Type("string")

    def build_replies(self, op, raw_replies):
        replies = []
        for code, raw in raw_replies.items():
            code = str(code)
            if not re.fullmatch(r"[1-5][0-9][0-9]", code):
                continue  # "default" and ranges carry no typed member
            raw = self.resolve(raw, "%s %s reply %s" % (op.method, op.path, code))
            for media, entry in (raw.get("content") or {}).items():
                if "json" in media and entry.get("schema") is not None:
                    type_, _ = self.schema_type(entry["schema"], "%s %s reply %s" % (op.method, op.path, code))
                    if type_.kind == "email":
                        type_ = Type("string")
                    replies.append((int(code), type_))
                    break
        op.replies = sorted(replies, key=lambda r: r[0])


def load(path):
    with open(path, encoding="utf-8") as f:
        raw = yaml.safe_load(f)
    if not isinstance(raw, dict) or not str(raw.get("openapi", "")).startswith("3."):
        raise DocumentError("%s: not an OpenAPI 3 document" % path)
    doc = Document(raw)
    doc.build_records()
    doc.build_operations()
    return doc


# ---- writing -----------------------------------------------------------------


class Out:
    def __init__(self):
        self.lines = []

    def __call__(self, line=""):
        self.lines.append(line)

    def text(self):
        return "\n".join(self.lines).rstrip("\n") + "\n"


class Generator:
    def __init__(self, doc, ns, prefix, source_name):
        self.doc = doc
        self.ns = ns
        self.prefix = prefix.strip("/")
        self.source = source_name
        self.records = doc.record_order()
        self.tags = []
        for op in doc.operations:
            if op.tag not in self.tags:
                self.tags.append(op.tag)

    def banner(self, what):
        return ["// %s" % what, "// Generated by tools/apigen from %s; do not edit." % self.source]

    def t(self, type_):
        return type_.cpp(self.ns)

    # -- files --

    def outputs(self):
        files = {
            "records.h": self.records_header,
            "records_json.h": self.records_json_header,
            "client.h": self.client_header,
            "client.cpp": self.client_source,
        }
        for tag in self.tags:
            files["ops_%s.cpp" % snake(tag)] = (lambda tag=tag: self.ops_source(tag))
        for i, chunk in enumerate(self.record_chunks()):
            files["records_%d.cpp" % (i + 1)] = (lambda chunk=chunk, last=(i == len(self.record_chunks()) - 1):
                                                 self.records_source(chunk, last))
        return files

    def record_chunks(self):
        """The records split into runs of about equal size (by members), so the
        JSON sources build in parallel in about the same time."""
        weights = [len(r.members) + 4 for r in self.records]
        total = sum(weights)
        n = max(1, math.ceil(total / MEMBERS_PER_FILE))
        chunks, current, filled = [], [], 0
        for record, weight in zip(self.records, weights):
            current.append(record)
            filled += weight
            if filled >= total * (len(chunks) + 1) / n and len(chunks) < n - 1:
                chunks.append(current)
                current = []
        if current or not chunks:
            chunks.append(current)
        return chunks

    def include(self, name):
        return '#include "%s/%s"' % (self.prefix, name)

    # -- records.h --

    def member_cpp(self, record, member):
        base = self.t(member.type)
        if member.presence == "required":
            return base
        if member.boxed:
            return "%s::Box<%s>" % (RT, base)
        return "std::optional<%s>" % base

    def extra_entry_cpp(self, record):
        base = self.t(record.extra)
        return "std::optional<%s>" % base if record.extra_nullable else base

    def records_header(self):
        o = Out()
        for line in self.banner("Records of the API and their JSON texts."):
            o(line)
        o("#pragma once")
        o()
        for inc in ("<cstdint>", "<map>", "<optional>", "<string>", "<string_view>", "<utility>", "<vector>"):
            o("#include %s" % inc)
        o()
        o('#include "base/error.h"')
        o('#include "clients/httpclient/wire_types.h"')
        o()
        o("namespace brisol::%s {" % self.ns)
        o()
        if self.doc.aliases:
            o("// Text types: the client holds no value set for them and passes any text.")
            for name in sorted(self.doc.aliases):
                o("using %s = std::string;" % name)
            o()
        for record in self.records:
            o("struct %s;" % record.name)
        o()
        o("// Members: a plain value is always written (its empty value when unset);")
        o("// an optional one is written as null or left out when absent, as noted.")
        for record in self.records:
            o()
            if record.description:
                for line in wrap_comment(record.description):
                    o("// " + line)
            o("struct %s {" % record.name)
            for m in record.members:
                note = {"required": "always written", "nullable": "null when absent",
                        "omitted": "left out when absent"}[m.presence]
                if m.type.kind == "email":
                    note += "; an e-mail address"
                o("  %s %s;  // %s, %s" % (self.member_cpp(record, m), m.name, cpp_string(m.key), note))
            if record.extra is not None:
                entry = self.extra_entry_cpp(record)
                o("  // Every further member of the object, by key.")
                o("  std::optional<std::map<std::string, %s>> AdditionalProperties;" % entry)
                o()
                o("  // The further member `name`, and whether it exists.")
                o("  std::pair<%s, bool> Get(const std::string& name) const {" % entry)
                o("    if (AdditionalProperties) {")
                o("      if (auto it = AdditionalProperties->find(name); it != AdditionalProperties->end()) {")
                o("        return {it->second, true};")
                o("      }")
                o("    }")
                o("    return {%s(), false};" % entry)
                o("  }")
                o("  void Set(const std::string& name, %s value) {" % entry)
                o("    if (!AdditionalProperties) AdditionalProperties.emplace();")
                o("    (*AdditionalProperties)[name] = std::move(value);")
                o("  }")
            o()
            o("  bool operator==(const %s&) const = default;" % record.name)
            o("};")
        o()
        o("// The JSON text of a record, and a record read from JSON text.")
        for record in self.records:
            o("Result<std::string> MarshalJSON(const %s& value);" % record.name)
            o("Status UnmarshalJSON(std::string_view text, %s& value);" % record.name)
        o()
        o("}  // namespace brisol::%s" % self.ns)
        return o.text()

    # -- records_json.h --

    def extra_types(self):
        """Body and reply types beyond records, deduplicated by C++ type."""
        seen, bodies, replies = set(), [], []
        for op in self.doc.operations:
            if op.body is not None and op.body.kind != "record":
                k = self.t(op.body)
                if ("body", k) not in seen:
                    seen.add(("body", k))
                    bodies.append(op.body)
            for _, type_ in op.replies:
                if type_.kind != "record":
                    k = self.t(type_)
                    if ("reply", k) not in seen:
                        seen.add(("reply", k))
                        replies.append(type_)
        return bodies, replies

    def reply_records(self):
        names = []
        for op in self.doc.operations:
            for _, type_ in op.replies:
                if type_.kind == "record" and type_.name not in names:
                    names.append(type_.name)
        return names

    def records_json_header(self):
        o = Out()
        for line in self.banner("JSON readers and writers of the records, for the generated sources."):
            o(line)
        o("#pragma once")
        o()
        o("#include <string>")
        o("#include <string_view>")
        o("#include <vector>")
        o()
        o("#include <nlohmann/json_fwd.hpp>")
        o()
        o('#include "base/error.h"')
        o(self.include("records.h"))
        o()
        o("namespace brisol::httpclient {")
        o("class JsonWriter;")
        o("class DecodeState;")
        o("}  // namespace brisol::httpclient")
        o()
        o("namespace brisol::%s {" % self.ns)
        o()
        for record in self.records:
            o("void WriteValue(%s::JsonWriter& w, const %s& v);" % (RT, record.name))
            o("bool ReadValue(const nlohmann::ordered_json& j, %s& v, %s::DecodeState& st);" % (record.name, RT))
        o()
        o("// Reply bodies; open-ended records skip further members they cannot keep.")
        for name in self.reply_records():
            o("Status DecodeReplyBody(std::string_view text, %s& value);" % name)
        bodies, replies = self.extra_types()
        for type_ in replies:
            o("Status DecodeReplyBody(std::string_view text, %s& value);" % self.t(type_))
        o()
        o("// Request bodies that are not a single record.")
        for type_ in bodies:
            o("Result<std::string> MarshalJSON(const %s& value);" % self.t(type_))
        o()
        o("}  // namespace brisol::%s" % self.ns)
        return o.text()

    # -- records_<n>.cpp --

    def records_source(self, chunk, last):
        o = Out()
        for line in self.banner("JSON readers and writers of records."):
            o(line)
        o(self.include("records_json.h"))
        o()
        o("#include <map>")
        o("#include <type_traits>")
        o()
        o('#include "clients/httpclient/json_reader.h"')
        o('#include "clients/httpclient/json_writer.h"')
        o()
        o("namespace brisol::%s {" % self.ns)
        reply_names = set(self.reply_records())
        for record in chunk:
            o()
            self.write_writer(o, record)
            o()
            if record.extra is not None:
                self.write_open_reader(o, record)
            else:
                self.write_reader(o, record)
            o()
            o("Result<std::string> MarshalJSON(const %s& value) { return %s::EncodeJsonText(value); }"
              % (record.name, RT))
            o("Status UnmarshalJSON(std::string_view text, %s& value) {" % record.name)
            o("  return %s::DecodeJsonText(text, value, false);" % RT)
            o("}")
            if record.name in reply_names:
                o("Status DecodeReplyBody(std::string_view text, %s& value) {" % record.name)
                o("  return %s::DecodeJsonText(text, value, true);" % RT)
                o("}")
        if last:
            bodies, replies = self.extra_types()
            for type_ in replies:
                o()
                o("Status DecodeReplyBody(std::string_view text, %s& value) {" % self.t(type_))
                if type_.kind == "uuid":
                    o("  return %s::DecodeUuidText(text, value);" % RT)
                else:
                    o("  return %s::DecodeJsonText(text, value, true);" % RT)
                o("}")
            for type_ in bodies:
                o()
                o("Result<std::string> MarshalJSON(const %s& value) { return %s::EncodeJsonText(value); }"
                  % (self.t(type_), RT))
        o()
        o("}  // namespace brisol::%s" % self.ns)
        return o.text()

    def write_value_call(self, member, expr):
        if member.type.kind == "email":
            return "%s::WriteEmail(w, %s);" % (RT, expr)
        return "WriteValue(w, %s);" % expr

    def write_writer(self, o, record):
        o("void WriteValue(%s::JsonWriter& w, const %s& v) {" % (RT, record.name))
        if record.extra is not None:
            self.write_open_writer(o, record)
            return
        o("  w.BeginObject(%s);" % cpp_string(record.name))
        for m in record.members:
            field = "v." + m.name
            if m.presence == "omitted":
                o("  if (%s) {" % field)
                o("    w.Key(%s);" % cpp_string(m.key))
                o("    " + self.write_value_call(m, "*" + field))
                o("  }")
            else:
                o("  w.Key(%s);" % cpp_string(m.key))
                o("  " + self.write_value_call(m, field))
        o("  w.EndObject();")
        o("}")

    def write_open_writer(self, o, record):
        # Every member is written to text first; the object then holds all keys,
        # fixed and further ones alike, in ascending byte order, and a further
        # member replaces a fixed one of the same key.
        o("  std::map<std::string, std::string> parts;")
        o("  auto put = [&](const std::string& key, const auto& value, bool email) {")
        o("    %s::JsonWriter sub;" % RT)
        o("    if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::string>) {")
        o("      if (email) {")
        o("        %s::WriteEmail(sub, value);" % RT)
        o("      } else {")
        o("        WriteValue(sub, value);")
        o("      }")
        o("    } else {")
        o("      WriteValue(sub, value);")
        o("    }")
        o("    if (!sub.Ok()) {")
        o("      w.FailAs(\"error marshaling '\" + key + \"': \" + sub.Failure()->Message());")
        o("      return false;")
        o("    }")
        o("    parts[key] = sub.Take();")
        o("    return true;")
        o("  };")
        for m in record.members:
            email = "true" if m.type.kind == "email" else "false"
            if m.presence == "required":
                o("  if (!put(%s, v.%s, %s)) return w.Null();" % (cpp_string(m.key), m.name, email))
            else:
                o("  if (v.%s && !put(%s, *v.%s, %s)) return w.Null();" % (m.name, cpp_string(m.key), m.name, email))
        o("  if (v.AdditionalProperties) {")
        o("    for (const auto& [key, value] : *v.AdditionalProperties) {")
        o("      if (!put(key, value, false)) return w.Null();")
        o("    }")
        o("  }")
        o("  w.BeginObject(%s);" % cpp_string(record.name))
        o("  for (const auto& [key, text] : parts) {")
        o("    w.Key(key);")
        o("    w.RawUnchecked(text);")
        o("  }")
        o("  w.EndObject();")
        o("}")

    def read_value_call(self, member, json_expr, target):
        if member.type.kind == "email":
            return "%s::ReadEmail(%s, %s, st)" % (RT, json_expr, target)
        return "ReadValue(%s, %s, st)" % (json_expr, target)

    def write_reader(self, o, record):
        o("bool ReadValue(const nlohmann::ordered_json& j, %s& v, %s::DecodeState& st) {" % (record.name, RT))
        o("  if (j.is_null()) return true;")
        o("  if (!j.is_object()) return st.Mismatch(j, %s);" % cpp_string("an object (%s)" % record.name))
        if not record.members:
            o("  return true;")
            o("}")
            return
        o("  if (!st.EnterRecord(%s)) return false;" % cpp_string(record.name))
        o("  static constexpr std::string_view kKeys[] = {")
        for m in record.members:
            o("      %s," % cpp_string(m.key))
        o("  };")
        o("  for (auto it = j.begin(); it != j.end(); ++it) {")
        o("    bool ok = true;")
        o("    switch (%s::FindMember(kKeys, it.key())) {" % RT)
        for i, m in enumerate(record.members):
            o("      case %d:" % i)
            o("        st.SetKey(kKeys[%d]);" % i)
            o("        ok = %s;" % self.read_value_call(m, "it.value()", "v." + m.name))
            o("        break;")
        o("      default:")
        o("        break;")
        o("    }")
        o("    if (!ok) return false;")
        o("  }")
        o("  st.LeaveRecord();")
        o("  return true;")
        o("}")

    def write_open_reader(self, o, record):
        # Fixed members match their key exactly; every other member is a further
        # one and must have the further members' type. In reply bodies one that
        # has not is skipped (the whole body stays in the reply record).
        o("bool ReadValue(const nlohmann::ordered_json& j, %s& v, %s::DecodeState& st) {" % (record.name, RT))
        o("  if (j.is_null()) return true;")
        o("  if (!j.is_object()) return st.Mismatch(j, %s);" % cpp_string("an object (%s)" % record.name))
        keys = [m.key for m in record.members]
        for m in record.members:
            o("  if (auto it = j.find(%s); it != j.end()) {" % cpp_string(m.key))
            o("    %s::DecodeState sub;" % RT)
            o("    if (!%s) {" % self.read_value_call(m, "*it", "v." + m.name).replace(", st)", ", sub)"))
            o("      return st.FailAs(\"error reading '%s': \" + sub.Failure()->Message());" % m.key.replace('"', ""))
            o("    }")
            o("  }")
        if keys:
            o("  static constexpr std::string_view kFixed[] = {%s};" % ", ".join(cpp_string(k) for k in keys))
        o("  for (auto it = j.begin(); it != j.end(); ++it) {")
        if keys:
            o("    bool fixed = false;")
            o("    for (std::string_view key : kFixed) fixed = fixed || key == it.key();")
            o("    if (fixed) continue;")
        o("    %s value{};" % self.extra_entry_cpp(record))
        o("    %s::DecodeState sub;" % RT)
        o("    if (!ReadValue(it.value(), value, sub)) {")
        o("      if (st.lenient_extras) continue;")
        o("      return st.FailAs(\"error unmarshaling field \" + it.key() + \": \" + sub.Failure()->Message());")
        o("    }")
        o("    v.Set(it.key(), std::move(value));")
        o("  }")
        o("  return true;")
        o("}")

    # -- client.h --

    def body_cpp(self, op):
        return "const %s&" % self.t(op.body)

    def leading_args(self, op):
        """Path parameters, then the query record, as declared arguments."""
        args = []
        for p in op.path_params:
            args.append("const %s& %s" % (self.t(p.type), p.cpp_name))
        if op.query_params:
            args.append("const %s* params" % op.params_record())
        return args

    def leading_names(self, op):
        names = [p.cpp_name for p in op.path_params]
        if op.query_params:
            names.append("params")
        return names

    def variants(self, op):
        """(suffix, body args, body names, builder) per call form."""
        out = []
        if not op.has_body:
            out.append(("", [], [], "New%sRequest" % op.name))
            return out
        if op.json_body and op.body is not None:
            out.append(("", [self.body_cpp(op) + " body"], ["body"], "New%sRequest" % op.name))
        if op.plus_json_body and op.body is not None:
            out.append(("WithApplicationWildcardPlusJSONBody", [self.body_cpp(op) + " body"], ["body"],
                        "New%sRequestWithApplicationWildcardPlusJSONBody" % op.name))
        out.append(("WithBody", ["std::string_view content_type", "std::string body"], ["content_type",
                    "std::move(body)"], "New%sRequestWithBody" % op.name))
        return out

    def interface_methods(self):
        methods = []
        for op in self.doc.operations:
            for suffix, body_args, body_names, builder in self.variants(op):
                methods.append((op.name + suffix, op, suffix, body_args, body_names, builder))
        methods.sort(key=lambda m: m[0].encode("utf-8"))
        return methods

    def call_args(self, op, body_args, defaults):
        args = ["const Ctx& ctx"] + self.leading_args(op) + body_args
        args.append("const std::vector<RequestEditorFn>& editors" + (" = {}" if defaults else ""))
        return ", ".join(args)

    def call_names(self, op, body_names):
        return ", ".join(["ctx"] + self.leading_names(op) + body_names + ["editors"])

    def client_header(self):
        o = Out()
        for line in self.banner("The API's operations: builders, calls, reply parsers and clients."):
            o(line)
        o("//")
        o("// Every reply that arrives becomes a reply record, whatever its status; only")
        o("// failures to build, edit, send, read or decode are errors. A typed member")
        o("// JSON<code> is set when the reply has that status and a JSON content type.")
        o("#pragma once")
        o()
        for inc in ("<cstdint>", "<functional>", "<memory>", "<optional>", "<string>", "<string_view>",
                    "<vector>"):
            o("#include %s" % inc)
        o()
        for inc in sorted(["base/ctx.h", "base/error.h", "clients/httpclient/api_call.h", "clients/httpclient/http.h",
                           "%s/records.h" % self.prefix]):
            o('#include "%s"' % inc)
        o()
        o("namespace brisol::%s {" % self.ns)
        o()
        o("using HttpRequestDoer = %s::HttpRequestDoer;" % RT)
        o("using RequestEditorFn = %s::RequestEditorFn;" % RT)
        o()
        o("class Client;")
        o("using ClientOptionFn = std::function<Status(Client&)>;")
        o()
        o("// Sends every request through `doer`.")
        o("ClientOptionFn WithHTTPClient(std::shared_ptr<HttpRequestDoer> doer);")
        o("// Runs `editor` on every request, after the editors added before it.")
        o("ClientOptionFn WithRequestEditorFn(RequestEditorFn editor);")
        # Query records.
        for op in self.doc.operations:
            if not op.query_params:
                continue
            o()
            o("// Query of %s; absent members are not sent." % op.name)
            o("struct %s {" % op.params_record())
            for p in op.query_params:
                base = self.t(p.type)
                cpp = base if p.required else "std::optional<%s>" % base
                o("  %s %s;  // %s%s" % (cpp, p.member, cpp_string(p.name), "" if p.required else ", optional"))
            o()
            o("  bool operator==(const %s&) const = default;" % op.params_record())
            o("};")
        # Reply records.
        for op in self.doc.operations:
            o()
            o("// Reply of %s %s." % (op.method, op.path))
            o("struct %sResponse : %s::OperationReply {" % (op.name, RT))
            for code, type_ in op.replies:
                o("  std::optional<%s> JSON%d;" % (self.t(type_), code))
            o("};")
        # Builders and parsers.
        o()
        o("// Request builders: the request of an operation below `server`, without a")
        o("// caller context yet.")
        for op in self.doc.operations:
            for _, body_args, _, builder in self.variants(op):
                if builder.endswith("WithBody"):
                    continue
                o("Result<%s::Request> %s(%s);" % (RT, builder, ", ".join(
                    ["std::string_view server"] + self.leading_args(op) + body_args)))
            if op.has_body:
                o("Result<%s::Request> New%sRequestWithBody(%s);" % (RT, op.name, ", ".join(
                    ["std::string_view server"] + self.leading_args(op) +
                    ["std::string_view content_type", "std::string body"])))
        o()
        o("// Reply parsers.")
        for op in self.doc.operations:
            o("Result<%sResponse> Parse%sResponse(%s::Response response);" % (op.name, op.name, RT))
        # Interface.
        methods = self.interface_methods()
        o()
        o("// The plain calls: build, edit and send the request; the reply comes back")
        o("// as it arrived.")
        o("class ClientInterface {")
        o(" public:")
        o("  virtual ~ClientInterface() = default;")
        for name, op, suffix, body_args, body_names, builder in methods:
            o("  virtual Result<%s::Response> %s(%s) = 0;" % (RT, name, self.call_args(op, body_args, True)))
        o("};")
        o()
        o("// Built by NewClient; not changed afterwards, so calls may run on many")
        o("// threads at once.")
        o("class Client final : public ClientInterface {")
        o(" public:")
        o("  // Base address of the API; ends with \"/\".")
        o("  std::string Server;")
        o("  // Sends the finished requests.")
        o("  std::shared_ptr<HttpRequestDoer> Doer;")
        o("  // Run in order on every request, before the editors of the call.")
        o("  std::vector<RequestEditorFn> RequestEditors;")
        o()
        for name, op, suffix, body_args, body_names, builder in methods:
            o("  Result<%s::Response> %s(%s) override;" % (RT, name, self.call_args(op, body_args, True)))
        o("};")
        o()
        o("// The calls with reply parsing, beside the plain calls of the client it holds.")
        o("class ClientWithResponses final : public ClientInterface {")
        o(" public:")
        o("  explicit ClientWithResponses(std::shared_ptr<ClientInterface> client) : client_(std::move(client)) {}")
        o()
        for name, op, suffix, body_args, body_names, builder in methods:
            o("  Result<%sResponse> %sWithResponse(%s);" % (op.name, name, self.call_args(op, body_args, True)))
        o()
        for name, op, suffix, body_args, body_names, builder in methods:
            o("  Result<%s::Response> %s(%s) override;" % (RT, name, self.call_args(op, body_args, True)))
        o()
        o(" private:")
        o("  std::shared_ptr<ClientInterface> client_;")
        o("};")
        o()
        o("// A client for the API at `server` (a \"/\" is appended when missing); the")
        o("// options apply in order and the first that fails ends the construction.")
        o("// Without WithHTTPClient the process-wide default HTTP client is used.")
        o("Result<std::shared_ptr<Client>> NewClient(std::string server, "
          "const std::vector<ClientOptionFn>& options = {});")
        o("Result<ClientWithResponses> NewClientWithResponses(std::string server,")
        o("                                                   const std::vector<ClientOptionFn>& options = {});")
        o()
        o("}  // namespace brisol::%s" % self.ns)
        return o.text()

    # -- client.cpp --

    def client_source(self):
        o = Out()
        for line in self.banner("Client construction."):
            o(line)
        o(self.include("client.h"))
        o()
        o('#include "clients/httpclient/curl_client.h"')
        o()
        o("namespace brisol::%s {" % self.ns)
        o()
        o("ClientOptionFn WithHTTPClient(std::shared_ptr<HttpRequestDoer> doer) {")
        o("  return [doer = std::move(doer)](Client& c) -> Status {")
        o("    c.Doer = doer;")
        o("    return {};")
        o("  };")
        o("}")
        o()
        o("ClientOptionFn WithRequestEditorFn(RequestEditorFn editor) {")
        o("  return [editor = std::move(editor)](Client& c) -> Status {")
        o("    c.RequestEditors.push_back(editor);")
        o("    return {};")
        o("  };")
        o("}")
        o()
        o("Result<std::shared_ptr<Client>> NewClient(std::string server, "
          "const std::vector<ClientOptionFn>& options) {")
        o("  auto client = std::make_shared<Client>();")
        o("  client->Server = std::move(server);")
        o("  for (const ClientOptionFn& option : options) {")
        o("    if (!option) continue;")
        o("    if (auto st = option(*client); !st) return Unexpected(st.error());")
        o("  }")
        o("  if (client->Server.empty() || client->Server.back() != '/') client->Server += '/';")
        o("  if (!client->Doer) client->Doer = %s::DefaultClient();" % RT)
        o("  return client;")
        o("}")
        o()
        o("Result<ClientWithResponses> NewClientWithResponses(std::string server, "
          "const std::vector<ClientOptionFn>& options) {")
        o("  auto client = NewClient(std::move(server), options);")
        o("  if (!client) return Unexpected(client.error());")
        o("  return ClientWithResponses(std::move(*client));")
        o("}")
        o()
        o("}  // namespace brisol::%s" % self.ns)
        return o.text()

    # -- ops_<tag>.cpp --

    def ops_source(self, tag):
        ops = [op for op in self.doc.operations if op.tag == tag]
        o = Out()
        for line in self.banner("Operations tagged %s." % tag):
            o(line)
        o(self.include("client.h"))
        o()
        o("#include <utility>")
        o()
        o(self.include("records_json.h"))
        o()
        o("namespace brisol::%s {" % self.ns)
        for op in ops:
            o()
            o("// ---- %s %s" % (op.method, op.path))
            self.write_builders(o, op)
            self.write_parser(o, op)
            self.write_calls(o, op)
        o()
        o("}  // namespace brisol::%s" % self.ns)
        return o.text()

    def write_builders(self, o, op):
        lead = self.leading_args(op)
        lead_names = self.leading_names(op)
        for suffix, body_args, body_names, builder in self.variants(op):
            if builder.endswith("WithBody"):
                continue
            o()
            o("Result<%s::Request> %s(%s) {" % (RT, builder, ", ".join(["std::string_view server"] + lead + body_args)))
            if not op.has_body:
                self.write_request_core(o, op, None)
            else:
                content_type = "application/*+json" if "Wildcard" in builder else "application/json"
                o("  auto bytes = MarshalJSON(body);")
                o("  if (!bytes) return Unexpected(Wrap(bytes.error(), %s));" % cpp_string(op.name + ": encode body"))
                o("  return New%sRequestWithBody(%s);" % (op.name, ", ".join(
                    ["server"] + lead_names + [cpp_string(content_type), "std::move(*bytes)"])))
            o("}")
        if op.has_body:
            o()
            o("Result<%s::Request> New%sRequestWithBody(%s) {" % (RT, op.name, ", ".join(
                ["std::string_view server"] + lead + ["std::string_view content_type", "std::string body"])))
            self.write_request_core(o, op, "body")
            o("}")

    def write_request_core(self, o, op, body):
        op_name = cpp_string(op.name)
        for p in op.path_params:
            o("  auto p_%s = %s::PathParam(%s, %s::ParamText(%s));" % (p.cpp_name, RT, cpp_string(p.name), RT,
                                                                         p.cpp_name))
            o("  if (!p_%s) return Unexpected(Wrap(p_%s.error(), %s));" % (p.cpp_name, p.cpp_name, op_name))
        by_name = {p.name: p for p in op.path_params}
        exprs = []
        for part in re.split(r"({[^}]+})", op.path):
            if part.startswith("{"):
                exprs.append("*p_%s" % by_name[part[1:-1]].cpp_name)
            elif part:
                exprs.append(cpp_string(part))
        if len(exprs) > 1 and not exprs[0].startswith("*"):
            exprs[0] = "std::string(%s)" % exprs[0]
        o("  std::string path = %s;" % " + ".join(exprs))
        query = "nullptr"
        if op.query_params:
            o("  %s::QueryPairs query;" % RT)
            o("  if (params != nullptr) {")
            for p in op.query_params:
                value = "params->%s" % p.member if p.required else "*params->%s" % p.member
                indent = "    "
                if not p.required:
                    o("    if (params->%s) {" % p.member)
                    indent = "      "
                o("%sif (auto st = %s::AddQueryParam(query, %s, %s); !st) {" % (indent, RT, cpp_string(p.name), value))
                o("%s  return Unexpected(Wrap(st.error(), %s));" % (indent, op_name))
                o("%s}" % indent)
                if not p.required:
                    o("    }")
            o("  }")
            query = "params != nullptr ? &query : nullptr"
        if body is None:
            o("  auto request = %s::NewOperationRequest(%s, server, path, %s, std::nullopt, std::nullopt);"
              % (RT, cpp_string(op.method), query))
        else:
            o("  auto request = %s::NewOperationRequest(%s, server, path, %s, std::move(body), content_type);"
              % (RT, cpp_string(op.method), query))
        o("  if (!request) return Unexpected(Wrap(request.error(), %s));" % op_name)
        o("  return request;")

    def write_parser(self, o, op):
        o()
        o("Result<%sResponse> Parse%sResponse(%s::Response response) {" % (op.name, op.name, RT))
        o("  %sResponse out;" % op.name)
        o("  out.Body = std::move(response.body);")
        o("  response.body.clear();")
        o("  out.HTTPResponse = std::move(response);")
        if op.replies:
            o("  if (!%s::HasJsonContentType(*out.HTTPResponse)) return out;" % RT)
            o("  switch (out.HTTPResponse->status_code) {")
            for code, _ in op.replies:
                o("    case %d:" % code)
                o("      if (auto st = DecodeReplyBody(out.Body, out.JSON%d.emplace()); !st) {" % code)
                o("        return Unexpected(Wrap(st.error(), %s));"
                  % cpp_string("%s: decode %d reply" % (op.name, code)))
                o("      }")
                o("      break;")
            o("    default:")
            o("      break;")
            o("  }")
        o("  return out;")
        o("}")

    def write_calls(self, o, op):
        for suffix, body_args, body_names, builder in self.variants(op):
            name = op.name + suffix
            args = self.call_args(op, body_args, False)
            build_args = ", ".join(["Server"] + self.leading_names(op) + body_names)
            o()
            o("Result<%s::Response> Client::%s(%s) {" % (RT, name, args))
            o("  return %s::SendOperation(ctx, Doer.get(), RequestEditors, editors, %s(%s));"
              % (RT, builder, build_args))
            o("}")
            o()
            o("Result<%s::Response> ClientWithResponses::%s(%s) {" % (RT, name, args))
            o("  return client_->%s(%s);" % (name, self.call_names(op, body_names)))
            o("}")
            o()
            o("Result<%sResponse> ClientWithResponses::%sWithResponse(%s) {" % (op.name, name, args))
            o("  auto response = client_->%s(%s);" % (name, self.call_names(op, body_names)))
            o("  if (!response) return Unexpected(std::move(response.error()));")
            o("  return Parse%sResponse(std::move(*response));" % op.name)
            o("}")


def wrap_comment(text, width=76):
    words, lines, line = text.split(), [], ""
    for w in words:
        if line and len(line) + 1 + len(w) > width:
            lines.append(line)
            line = w
        else:
            line = (line + " " + w).strip()
    if line:
        lines.append(line)
    return lines


def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return False
    except FileNotFoundError:
        pass
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)
    return True


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--document", required=True, help="the OpenAPI 3.0 document")
    ap.add_argument("--namespace", required=True, help="C++ namespace below brisol, e.g. core_api")
    ap.add_argument("--include-prefix", required=True, help="include path of the output, e.g. clients/core_api")
    ap.add_argument("--out-dir", required=True, help="root of the generated include tree")
    ap.add_argument("--source-name", help="how the generated files name the document")
    ap.add_argument("--list-outputs", action="store_true", help="print the output paths and stop")
    ap.add_argument("--stats", action="store_true", help="print the operation and method counts")
    args = ap.parse_args(argv)
    try:
        doc = load(args.document)
        gen = Generator(doc, args.namespace, args.include_prefix, args.source_name or os.path.basename(args.document))
        files = gen.outputs()
        target = os.path.join(args.out_dir, gen.prefix)
        if args.list_outputs:
            for name in files:
                print(os.path.join(target, name))
            return 0
        if args.stats:
            with_body = sum(1 for op in doc.operations if op.has_body)
            print("operations %d, with a body %d, interface methods %d, records %d"
                  % (len(doc.operations), with_body, len(gen.interface_methods()), len(doc.records)))
            return 0
        for name, make in files.items():
            write_if_changed(os.path.join(target, name), make())
        return 0
    except (DocumentError, yaml.YAMLError, OSError, KeyError) as e:
        print("apigen: %s: %s" % (args.document, e), file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
