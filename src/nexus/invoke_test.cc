// The Nexus commands as whole processes through qmm-invoke, against the
// GraphQL stand-in (the child inherits QMM_NEXUS_GRAPHQL_URL, QMM_CA_FILE and
// this test's data folder).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "nexus/graphql.h"
#include "nexus/nexus_test_support.h"

namespace nexus::test {
namespace {

class InvokeNexus : public NexusTest {
 protected:
  static testing_support::ToolRun invoke(const std::string& command,
                                         const std::string& args = "{}") {
    return testing_support::run_invoke(command + " " + testing_support::shell_quote(args));
  }
};

TEST_F(InvokeNexus, LinkCheckUnlinkThroughTheTool) {
  auto zip = put_zip("Better Boats.zip", zip_of({"Boats.dll"}));
  const std::string md5 = md5_file(zip).value();
  nexus.answer(by_uid_body({456}),
               nodes_answer("modsByUid", {node_json(456, "Better <b>Boats</b>", "2.0")}));
  nexus.answer(file_hash_body(md5), hash_answer(456, "Better <b>Boats</b>", 20));
  nexus.answer(mod_files_body(456), files_answer({{20, "1.0", 1000}, {30, "2.0", 2000}}));
  nexus.answer(mods_body(), nodes_answer("mods", {}));

  auto linked =
      invoke("link_nexus_mod",
             R"({"id":"better-boats","input":"https://www.nexusmods.com/quillmarsh/mods/456"})");
  EXPECT_EQ(linked.status, 0) << linked.out;
  // The service's name comes back as JSON text, as it was sent.
  EXPECT_NE(
      linked.out.find(
          R"("nexusLinked":true,"nexusModId":456,"nexusUrl":"https://www.nexusmods.com/quillmarsh/mods/456","nexusName":"Better <b>Boats</b>","nexusVersion":"2.0","nexusUpdateAvailable":true})"),
      std::string::npos)
      << linked.out;

  auto checked = invoke("check_nexus_updates");
  EXPECT_EQ(checked.status, 0) << checked.out;
  EXPECT_EQ(
      checked.out,
      R"({"checked":1,"autoLinked":0,"updates":1,"unlinked":0,"message":"Nexus: 1 update(s) available."})"
      "\n");

  // The service out of reach: the check still answers, with the counts of
  // the stored links and a message that says nothing was checked.
  {
    testing_support::ScopedEnv down("QMM_NEXUS_GRAPHQL_URL", "https://127.0.0.1:1/v2/graphql");
    auto offline = invoke("check_nexus_updates");
    EXPECT_EQ(offline.status, 0) << offline.out;
    EXPECT_TRUE(offline.out.starts_with(
        R"({"checked":1,"autoLinked":0,"updates":1,"unlinked":0,"message":"Nexus: could not check for updates (Nexus request failed: https://127.0.0.1:1/v2/graphql: )"))
        << offline.out;
    EXPECT_TRUE(offline.out.ends_with(").\"}\n")) << offline.out;
    auto refused = invoke("link_nexus_mod", R"({"id":"better-boats","input":"456"})");
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(refused.out.starts_with("\"Nexus request failed: https://127.0.0.1:1/v2/graphql: "))
        << refused.out;
  }

  auto unlinked = invoke("unlink_nexus_mod", R"({"id":"better-boats"})");
  EXPECT_EQ(unlinked.status, 0) << unlinked.out;
  EXPECT_NE(
      unlinked.out.find(
          R"("nexusLinked":false,"nexusModId":null,"nexusUrl":null,"nexusName":null,"nexusVersion":null,"nexusUpdateAvailable":false})"),
      std::string::npos)
      << unlinked.out;
  EXPECT_EQ(links_text(), "{\n  \"links\": {}\n}");

  auto missing = invoke("link_nexus_mod", R"({"id":"better-boats"})");
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out,
            "\"invalid args `input` for command `link_nexus_mod`: command link_nexus_mod missing "
            "required key input\"\n");
}

// The page address is made from the number alone and handed to the
// desktop's opener (a stand-in on PATH that notes its arguments).
TEST_F(InvokeNexus, OpenModPage) {
  auto log = tmp / "opened.txt";
  testing_support::write_recorder(tmp / "bin" / "xdg-open", log);
  testing_support::ScopedEnv path("PATH", (tmp / "bin").string() + ":/usr/bin:/bin");
  struct Case {
    std::string args;
    int status;
    std::string out;
  } cases[] = {
      {R"({"id":456})", 0, "null\n"},
      {R"({"id":0})", 0, "null\n"},
      {R"({"id":-1})", 1,
       "\"invalid args `id` for command `open_nexus_mod`: invalid value: integer `-1`, expected "
       "u64\"\n"},
      {R"({"id":1.5})", 1,
       "\"invalid args `id` for command `open_nexus_mod`: invalid type: floating point `1.5`, "
       "expected u64\"\n"},
      {R"({"id":"5"})", 1,
       "\"invalid args `id` for command `open_nexus_mod`: invalid type: string \\\"5\\\", expected "
       "u64\"\n"},
  };
  for (const Case& c : cases) {
    auto run = invoke("open_nexus_mod", c.args);
    EXPECT_EQ(run.status, c.status) << c.args;
    EXPECT_EQ(run.out, c.out) << c.args;
  }
  // Two openers run on their own: in either order.
  auto opened = [&] {
    std::vector<std::string> lines;
    std::string text = testing_support::wait_for_lines(log, 2);
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
      lines.push_back(text.substr(at, end - at));
    std::sort(lines.begin(), lines.end());
    return lines;
  };
  EXPECT_EQ(opened(), (std::vector<std::string>{"https://www.nexusmods.com/quillmarsh/mods/0",
                                                "https://www.nexusmods.com/quillmarsh/mods/456"}));
}

}  // namespace
}  // namespace nexus::test
