// The catalogue commands as whole processes through qmm-invoke, against a
// catalogue service on 127.0.0.1.
#include <gtest/gtest.h>

#include "catalog/catalog_test_support.h"

namespace catalog::test {
namespace {

class InvokeCatalog : public CatalogTest {
 protected:
  // Runs qmm-invoke with the command and its JSON arguments, keeping what it
  // prints; the process inherits this test's HOME and data folder.
  testing_support::ToolRun invoke(const std::string& command, const std::string& args = "{}") {
    return testing_support::run_invoke(command + " " + testing_support::shell_quote(args), false);
  }
};

TEST_F(InvokeCatalog, InstallListAndCheckThroughTheTool) {
  CatalogMod cool = offer("cool-mod", {"Cool.dll"});
  serve_catalog({cool});

  auto listed = invoke("list_catalog_mods");
  EXPECT_EQ(listed.status, 0);
  EXPECT_EQ(listed.out, write_catalog_mods({cool}) + "\n");

  auto installed = invoke("install_from_catalog", R"({"id":"cool-mod"})");
  EXPECT_EQ(installed.status, 0) << installed.out;
  EXPECT_TRUE(
      installed.out.starts_with(R"({"id":"cool-mod","name":"Cool Mod","zipFile":"cool-mod.zip",)"))
      << installed.out;
  EXPECT_NE(
      installed.out.find(
          R"("catalogId":"cool-mod","catalogName":"Catalog cool-mod","catalogVersion":"2.0","catalogUpdateAvailable":false)"),
      std::string::npos)
      << installed.out;

  // A new process has no catalogue cached: nothing to update from yet.
  auto update = invoke("update_catalog_mod", R"({"id":"cool-mod"})");
  EXPECT_EQ(update.status, 1);
  EXPECT_EQ(update.out, "\"This mod is not in the catalog.\"\n");

  serve_catalog({offer("cool-mod", {"Cool.dll"}, "3.0")});
  auto check = invoke("check_catalog_updates");
  EXPECT_EQ(check.status, 0);
  EXPECT_EQ(check.out, R"({"checked":1,"updates":1,"message":"1 catalog update(s) available."})"
                       "\n");

  auto missing = invoke("install_from_catalog", "{}");
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out,
            "\"invalid args `id` for command `install_from_catalog`: command install_from_catalog "
            "missing "
            "required key id\"\n");

  serve("/api/app", HttpResponse::json("null"));
  auto app_update = invoke("install_app_update");
  EXPECT_EQ(app_update.status, 1);
  EXPECT_EQ(app_update.out, "\"No installer or portable build is published yet.\"\n");
}

}  // namespace
}  // namespace catalog::test
