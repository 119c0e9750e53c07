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

// The build passes the root of the source tree, so the tests run the checked-in generator on the
// checked-in documents from whatever folder they start in.
const std::string kSource = BRISOL_SOURCE_DIR;

// `ns` serves as the C++ namespace and also as the folder below "clients/" where the output is
// looked for.
struct Api {
  std::string document;  // below the source tree
  std::string ns;
};
const Api kCore{"api/core.yaml", "core_api"};
const Api kPlatform{"api/platform.yaml", "platform_api"};

// Returns what RunCommand returns, 0 on success. The arguments enter the shell line unquoted, so
// they must hold no spaces or shell characters. "2>&1" puts error messages into `output`, where
// the refusal test looks for them.
int Generate(const std::string& document, const std::string& ns, const std::string& out_dir,
             std::string* output = nullptr) {
  return RunCommand("/usr/bin/python3 " + kSource + "/tools/apigen/apigen.py --document " + document + " --namespace " +
                        ns + " --include-prefix clients/" + ns + " --out-dir " + out_dir + " 2>&1",
                    output);
}

TEST(ApigenIntegration, OutputFollowsTheDocumentAndNothingElse) {
  struct Case {
    Api api;
    // Both texts include the indentation, the colon and the line break, so the search matches the
    // whole key and not a longer path that starts the same way.
    std::string from, to;  // a path of one operation, and another one for it
    std::string ops_file;  // where that operation is generated
    std::string old_builder, new_builder;
    // A path with a parameter is generated in pieces, so for the platform case the literal is only
    // the part after {assetId}, "/download-url".
    std::string old_literal, new_literal;  // how the generated request spells the path
  };
  const Case cases[] = {
      {kCore, "  /api/config:\n", "  /api/client-config:\n", "ops_config.cpp", "NewGetApiConfigRequest",
       "NewGetApiClientConfigRequest", "\"/api/config\"", "\"/api/client-config\""},
      {kPlatform, "  /v1/api/assets/{assetId}/download-url:\n", "  /v1/api/assets/{assetId}/download-link:\n",
       "ops_assets.cpp", "NewGetV1ApiAssetsAssetIdDownloadUrlRequest", "NewGetV1ApiAssetsAssetIdDownloadLinkRequest",
       "\"/download-url\"", "\"/download-link\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.api.document);
    TempDir dir;
    const std::string document = kSource + "/" + c.api.document;
    const std::string out = "clients/" + c.api.ns + "/";
    // Two runs on the same document into different folders: output that depended on the target
    // folder or varied from run to run would differ in the comparison below.
    ASSERT_EQ(Generate(document, c.api.ns, dir.Join("a")), 0);
    ASSERT_EQ(Generate(document, c.api.ns, dir.Join("b")), 0);
    size_t files = 0;
    for (const auto& entry : fs::directory_iterator(dir.Join("a/" + out))) {
      ++files;
      const std::string name = entry.path().filename().string();
      EXPECT_EQ(ReadFile(entry.path().string()), ReadFile(dir.Join("b/" + out + name))) << name;
    }
    // Keeps the loop from passing on a nearly empty folder: at least five files must have been
    // compared.
    EXPECT_GT(files, 4u);
    // Proves that the old name is there before the change, so that its absence afterwards means
    // something.
    EXPECT_NE(ReadFile(dir.Join("a/" + out + c.ops_file)).find(c.old_builder), std::string::npos);

    // Another path for one operation changes its generated request.
    std::string text = ReadFile(document);
    // Must hold before the replacement, since `replace` throws when given npos as its position.
    ASSERT_NE(text.find(c.from), std::string::npos);
    text.replace(text.find(c.from), c.from.size(), c.to);
    // The changed document is written to the temporary folder; the source tree stays as it is.
    testing::WriteFile(dir.Join("changed.yaml"), text);
    ASSERT_EQ(Generate(dir.Join("changed.yaml"), c.api.ns, dir.Join("c")), 0);
    const std::string ops = ReadFile(dir.Join("c/" + out + c.ops_file));
    EXPECT_NE(ops.find(c.new_literal), std::string::npos);
    EXPECT_EQ(ops.find(c.old_literal), std::string::npos);
    EXPECT_NE(ops.find(c.new_builder), std::string::npos);
    EXPECT_EQ(ops.find(c.old_builder), std::string::npos);
  }
}

TEST(ApigenIntegration, RefusesWhatItCannotGenerate) {
  TempDir dir;
  struct Case {
    const char* yaml;
    const char* error;
  };
  // In turn: a path with {id} but no parameter definition, a reference to a schema that the
  // document does not define, and a Swagger 2 document.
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
    // Failing is not enough: the message must also name the cause, so a run that breaks for
    // another reason does not pass.
    EXPECT_NE(Generate(dir.Join("bad.yaml"), "core_api", dir.Join("out"), &output), 0) << c.yaml;
    EXPECT_NE(output.find(c.error), std::string::npos) << output;
  }
}

}  // namespace
}  // namespace brisol
