// The client generator itself: its output depends on the document alone, and
// a change in the document shows up in the generated call.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_support.h"

namespace brisol {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::RunCommand;
using testing::TempDir;

const std::string kSource = BRISOL_SOURCE_DIR;

int Generate(const std::string& document, const std::string& out_dir, std::string* output = nullptr) {
  return RunCommand("/usr/bin/python3 " + kSource + "/tools/apigen/apigen.py --document " + document +
                        " --namespace core_api --include-prefix clients/core_api --out-dir " + out_dir + " 2>&1",
                    output);
}

TEST(ApigenIntegration, OutputFollowsTheDocumentAndNothingElse) {
  TempDir dir;
  const std::string document = kSource + "/api/core.yaml";
  ASSERT_EQ(Generate(document, dir.Join("a")), 0);
  ASSERT_EQ(Generate(document, dir.Join("b")), 0);
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(dir.Join("a/clients/core_api"))) {
    ++files;
    const std::string name = entry.path().filename().string();
    EXPECT_EQ(ReadFile(entry.path().string()), ReadFile(dir.Join("b/clients/core_api/" + name))) << name;
  }
  EXPECT_GT(files, 4u);

  // Another path for one operation changes its generated request.
  std::string text = ReadFile(document);
  const std::string from = "  /api/config:\n";
  ASSERT_NE(text.find(from), std::string::npos);
  text.replace(text.find(from), from.size(), "  /api/client-config:\n");
  testing::WriteFile(dir.Join("changed.yaml"), text);
  ASSERT_EQ(Generate(dir.Join("changed.yaml"), dir.Join("c")), 0);
  const std::string ops = ReadFile(dir.Join("c/clients/core_api/ops_config.cpp"));
  EXPECT_NE(ops.find("\"/api/client-config\""), std::string::npos);
  EXPECT_EQ(ops.find("\"/api/config\""), std::string::npos);
  EXPECT_NE(ops.find("NewGetApiClientConfigRequest"), std::string::npos);
}

TEST(ApigenIntegration, RefusesWhatItCannotGenerate) {
  TempDir dir;
  struct Case {
    const char* yaml;
    const char* error;
  };
  const Case cases[] = {
      {"openapi: 3.0.3\npaths:\n  /a/{id}:\n    get:\n      responses: {}\n",
       "every path parameter needs a definition"},
      {"openapi: 3.0.3\npaths:\n  /a:\n    get:\n      responses:\n        '200':\n          content:\n"
       "            application/json: {schema: {$ref: '#/components/schemas/Missing'}}\n",
       "unknown schema Missing"},
      {"swagger: '2.0'\n", "not an OpenAPI 3 document"},
  };
  for (const Case& c : cases) {
    testing::WriteFile(dir.Join("bad.yaml"), c.yaml);
    std::string output;
    EXPECT_NE(Generate(dir.Join("bad.yaml"), dir.Join("out"), &output), 0) << c.yaml;
    EXPECT_NE(output.find(c.error), std::string::npos) << output;
  }
}

}  // namespace
}  // namespace brisol
