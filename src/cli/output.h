// Text and JSON output of the command line: the JSON writer (object members
// in byte order, two-blank indent, "<", ">" and "&" escaped, numbers in
// their shortest round-trip form), aligned tables, the text forms of decoded
// members and the download bar.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace brisol::cli {

// The JSON text with a line end.
std::string JSONText(const nlohmann::json& value);
// Members in insertion order (records whose order is fixed, such as the
// error payload).
std::string JSONText(const nlohmann::ordered_json& value);
void RenderJSON(std::FILE* out, const nlohmann::json& value);
// Columns of the widest cell plus two blanks; the last column unpadded.
std::string TableText(const std::vector<std::string>& headers, const std::vector<std::vector<std::string>>& rows);
void RenderTable(std::FILE* out, const std::vector<std::string>& headers,
                 const std::vector<std::vector<std::string>>& rows);

// The member when it is a text, else "".
std::string Str(const nlohmann::json& obj, const std::string& key);
// "yes" when the member is true, else "no".
std::string BoolStr(const nlohmann::json& obj, const std::string& key);
// "-" when missing or null; whole numbers without a fraction; others in
// their shortest form (exponent form outside 1e-4 .. 1e6).
std::string NumStr(const nlohmann::json& obj, const std::string& key);
std::string NumText(const nlohmann::json& value);
// "%-30s %s\n" of key + ":" and value for each row.
void PrintConfigKV(std::FILE* out, const std::vector<std::pair<std::string, std::string>>& rows);

std::string HumanBytes(int64_t n);
std::string RenderBar(int width, double percent);

}  // namespace brisol::cli
