// Lists read every page the server announces, with the first request unchanged, and stop where
// --limit says or where a faulty server would make them loop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "orbelin/v1/compute.pb.h"
#include "orbelinsdk/call.h"
#include "support/api_fixture.h"
#include "support/cli.h"

namespace {

const std::string kList = "ComputeService/ListInstances";

std::string Page(const std::string& ids, const std::string& next) {
  std::string text;
  for (char id : ids) text += std::string("instances { id: \"i-") + id + "\" } ";
  return text + "meta { next_page_token: \"" + next + "\" total: 5 }";
}

TEST(Paging, EveryPageWithTheSameRequestAndApp) {
  support::ApiFixture api;
  api.Reply(kList, Page("12", "p2"));
  api.Reply(kList, Page("34", "p3"));
  api.Reply(kList, Page("5", ""));
  const auto r = api.Run({"instance", "list", "-o", "json", "--app", "a7"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "[{\"id\":\"i-1\"},{\"id\":\"i-2\"},{\"id\":\"i-3\"},{\"id\":\"i-4\"},"
            "{\"id\":\"i-5\"}]\n");
  // The first request is today's, byte for byte: no page fields; later ones ask for the
  // largest page the contract allows.
  EXPECT_EQ(api.Requests(kList),
            (std::vector<std::string>{"", "page { page_size: 1000 page_token: \"p2\" }",
                                      "page { page_size: 1000 page_token: \"p3\" }"}));
  for (const auto& call : api.server.Calls()) EXPECT_EQ(call.Meta("x-orbelin-app"), "a7");
  api.Verify();

  // As text: one table over all pages.
  support::ApiFixture text;
  text.Reply(kList, Page("12", "p2"));
  text.Reply(kList, Page("3", ""));
  EXPECT_EQ(text.Run({"instance", "list"}).out,
            "ID   NAME  TYPE  REGION  STATE\n"
            "i-1                      RESOURCE_STATE_UNSPECIFIED\n"
            "i-2                      RESOURCE_STATE_UNSPECIFIED\n"
            "i-3                      RESOURCE_STATE_UNSPECIFIED\n");
}

TEST(Paging, LimitAsksForNoFurtherPage) {
  support::ApiFixture api;
  api.Reply(kList, Page("12", "p2"));
  api.Reply(kList, Page("34", "p3"));
  const auto r = api.Run({"instance", "list", "--limit", "3", "-o", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "[{\"id\":\"i-1\"},{\"id\":\"i-2\"},{\"id\":\"i-3\"}]\n");
  // The second page asks only for the row still missing, and no page follows it.
  EXPECT_EQ(api.Requests(kList),
            (std::vector<std::string>{"", "page { page_size: 1 page_token: \"p2\" }"}));
  api.Verify();

  // A list that does not page is cut as well.
  support::ApiFixture images;
  images.Reply("ImageService/ListImages", R"(images { id: "a" } images { id: "b" })");
  const auto cut = images.Run({"image", "list", "--limit", "1", "-o", "json"});
  EXPECT_EQ(cut.out.find("\"b\""), std::string::npos) << cut.out;

  for (const char* bad : {"0", "-2"}) {
    support::ApiFixture none;
    const auto refused = none.Run({"instance", "list", "--limit", bad});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("invalid --limit"), std::string::npos) << refused.err;
    EXPECT_FALSE(none.Called());
  }
}

TEST(Paging, AServerThatLoopsEndsTheCommand) {
  support::ApiFixture api;
  api.Reply(kList, Page("1", "again"));  // the last answer repeats: the same token forever
  const auto r = api.Run({"instance", "list", "-o", "json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.find("i-1"), std::string::npos) << "no partial document";
  // As one JSON object, asked for with -o json.
  EXPECT_NE(nlohmann::json::parse(r.err)["error"]["message"].get<std::string>().find(
                "page token \"again\" a second time"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(api.Requests(kList).size(), 2u);
}

// A hostile server cannot make a list hold memory without end: a page token over 8 KiB ends the
// command at once (a 1 MB token a page used to reach gigabytes), and so do answers adding up to
// more than 256 MiB, however the server cuts them into pages.
TEST(Paging, WhatAListHoldsIsBounded) {
  support::ApiFixture api;
  api.server.AllowUnused();
  api.Reply(kList, Page("1", std::string(1 << 20, 't')));
  support::IsolatedHome home;
  support::Limits limits;
  limits.memory_mb = 512;
  const auto r = support::RunBinary(
      {"instance", "list"}, home.Path(),
      {{"ORBELIN_GRPC", api.server.Address()}, {"ORBELIN_TOKEN", "tok"}}, "", limits);
  EXPECT_EQ(r.status, 1) << r.err;
  const std::string error =
      "the server sent a page token of 1048576 bytes (at most 8192 are taken); stopped reading "
      "the list, which is incomplete\n";
  EXPECT_EQ(r.out, "Error: " + error) << "no rows of a partial list";
  EXPECT_EQ(r.err, "error: " + error);
  EXPECT_EQ(api.Requests(kList).size(), 1u);

  // A token at the bound is followed; answers are counted across pages.
  orbelinsdk::PageTokens pages;
  pages.Follow(std::string(orbelinsdk::kMaxPageToken, 'a'));
  pages.Read(orbelinsdk::kMaxListBytes - 1);
  pages.Read(1);
  EXPECT_THAT(support::ErrorOf([&] { pages.Read(1); }),
              testing::HasSubstr("the list's answers pass 256 MiB in memory; stopped reading it"));
}

// What a list holds is counted as parsed, not as sent: an empty item is 2 bytes on the wire and
// hundreds in memory, so a page of a million of them ends the command, well inside 512 MiB.
TEST(Paging, TinyItemsAreCountedAsTheyAreHeld) {
  support::ApiFixture api;
  api.server.AllowUnused();
  orbelin::v1::ListInstancesResponse page;
  for (int i = 0; i < 1000000; ++i) page.add_instances();
  page.mutable_meta()->set_next_page_token("more");
  api.server.Reply("/orbelin.v1.ComputeService/ListInstances", page);
  support::IsolatedHome home;
  support::Limits limits;
  limits.memory_mb = 512;
  for (const char* mode : {"text", "tsv"}) {
    const auto r = support::RunBinary(
        {"instance", "list", "-o", mode}, home.Path(),
        {{"ORBELIN_GRPC", api.server.Address()}, {"ORBELIN_TOKEN", "tok"}}, "", limits);
    EXPECT_EQ(r.status, 1) << mode << ": " << r.err;
    EXPECT_EQ(r.err,
              "error: the list's answers pass 256 MiB in memory; stopped reading it, which "
              "is incomplete\n")
        << mode;
  }
}

}  // namespace
