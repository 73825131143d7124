// The local API server as a server: many clients at once, the last upload
// winning, projects keyed by remote, its options and its shutdown.
#include "core/json.hpp"
#include "protocol/http_loader.hpp"
#include "support/devserver.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

namespace kolvex::testing {
namespace {

using contracts::AgentApiError;
using core::List;
using core::Map;
using core::Value;

contracts::ApiClient& client()
{
  return protocol::http_client();
}

std::int64_t resolve(const DevServer& server, const std::string& remote)
{
  return client().resolve_project(server.target(), remote, std::nullopt).get("projectId")->as_int();
}

std::string commit_of(unsigned client_index, unsigned n)
{
  return "c" + std::to_string(client_index) + "-" + std::to_string(n);
}

TEST(DevServer, ConcurrentUploadsFromSeveralClientsAllLand)
{
  constexpr unsigned k_clients = 6;
  constexpr unsigned k_batches = 15;
  DevServer server;
  const std::string project = std::to_string(resolve(server, "git@example.com:team/repo.git"));
  std::vector<std::thread> clients;
  std::vector<std::int64_t> inserted(k_clients, 0);
  for (unsigned c = 0; c < k_clients; ++c) {
    clients.emplace_back([&, c] {
      for (unsigned b = 0; b < k_batches; ++b) {
        List batch{Map{{"commit", commit_of(c, b)}, {"by", static_cast<int>(c)}},
                   Map{{"commit", "shared-" + std::to_string(b)}, {"by", static_cast<int>(c)}}};
        inserted[c] += client()
                           .upload_attestations(server.target(), project, batch, {})
                           .get("inserted")
                           ->as_int();
      }
    });
  }
  for (auto& thread : clients) {
    thread.join();
  }
  const Value listing = core::json::parse(server.get("/v1/_admin/attestations?project=" + project));
  std::map<std::string, int> rows;
  for (const Value& row : listing.get("attestations")->as_list()) {
    ++rows[row.get("commit")->as_string()];
  }
  EXPECT_EQ(rows.size(), k_clients * k_batches + k_batches); // one row per commit
  for (unsigned c = 0; c < k_clients; ++c) {
    for (unsigned b = 0; b < k_batches; ++b) {
      EXPECT_EQ(rows[commit_of(c, b)], 1);
    }
  }
  std::int64_t total = 0;
  for (const auto n : inserted) {
    total += n;
  }
  EXPECT_EQ(total, static_cast<std::int64_t>(k_clients * k_batches + k_batches));
}

TEST(DevServer, TheLastUploadOfACommitWins)
{
  DevServer server;
  const std::string project = std::to_string(resolve(server, "https://example.com/team/repo"));
  (void)client().upload_attestations(
      server.target(), project, List{Map{{"commit", "abc"}, {"summary", "first"}}}, {});
  (void)client().upload_attestations(server.target(),
                                     project,
                                     List{Map{{"commit", "abc"}, {"summary", "second"}}},
                                     {{"X-Agent-Session-Id", "s-2"}});
  const Value rows = *core::json::parse(server.get("/v1/_admin/attestations?project=" + project))
                          .get("attestations");
  ASSERT_EQ(rows.as_list().size(), 1u);
  EXPECT_EQ(*rows.as_list()[0].get("record")->get("summary"), Value("second"));
  EXPECT_EQ(*rows.as_list()[0].get("session_id"), Value("s-2"));
}

TEST(DevServer, ProjectsAreKeyedByTheNormalisedRemote)
{
  DevServer server;
  const auto id = resolve(server, "git@GitHub.com:acme/widgets.git");
  for (const char* same : {"https://github.com/acme/widgets",
                           "https://user:token@github.com/acme/widgets.git/",
                           "ssh://git@github.com:22/acme/widgets",
                           "github.com:acme/widgets"}) {
    EXPECT_EQ(resolve(server, same), id) << same;
  }
  EXPECT_NE(resolve(server, "git@github.com:acme/gadgets.git"), id);
  for (const char* bad :
       {"", "/home/dev/repo", "../repo", "file:///srv/repo.git", "https://github.com/"}) {
    try {
      (void)resolve(server, bad);
      ADD_FAILURE() << bad;
    } catch (const AgentApiError& e) {
      EXPECT_EQ(e.code(), "bad_remote") << bad;
    }
  }
  // Several teams and no team id: ambiguous, naming the teams; a team the key is
  // not in: not a member.
  TempDir content;
  content.write("whoami.json",
                R"({"user": "u", "teams": [{"id": 3, "name": "a"}, {"id": 5, "name": "b"}]})");
  DevServer teams({.args = {"--content", content.path().string()}});
  try {
    (void)resolve(teams, "git@github.com:acme/widgets.git");
    ADD_FAILURE();
  } catch (const AgentApiError& e) {
    EXPECT_EQ(e.code(), "ambiguous_team");
    EXPECT_NE(std::string(e.what()).find("3, 5"), std::string::npos);
  }
  try {
    (void)client().resolve_project(teams.target(), "git@github.com:a/b", 4);
    ADD_FAILURE();
  } catch (const AgentApiError& e) {
    EXPECT_EQ(e.code(), "not_a_member");
  }
}

TEST(DevServer, AdminListingAndUnknownEndpointsAnswerWithErrors)
{
  DevServer server;
  EXPECT_EQ(core::json::parse(server.get("/v1/_admin/attestations?project=99"))
                .get("error")
                ->get("code")
                ->as_string(),
            "project_not_found");
  EXPECT_EQ(
      core::json::parse(server.get("/v1/nothing/here")).get("error")->get("code")->as_string(),
      "not_found");
  EXPECT_EQ(
      core::json::parse(server.get("/v1/projects/resolve")).get("error")->get("code")->as_string(),
      "method_not_allowed");
  try {
    (void)client().fetch_context(server.target(), "12345");
    ADD_FAILURE();
  } catch (const AgentApiError& e) {
    EXPECT_EQ(e.code(), "project_not_found");
  }
}

TEST(DevServer, SigtermStopsItEvenWithADelayedRequestInFlight)
{
  DevServer server({.args = {"--delay", "whoami=60000"}});
  std::thread waiting([&] {
    auto budget = contracts::network_budget(20);
    try {
      (void)client().whoami(server.target());
    } catch (const contracts::ApiError&) {
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300)); // let the request arrive
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(server.stop(), 0);
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 5.0);
  waiting.join();
}

TEST(DevServer, BadOptionsAreRefusedWithAMessage)
{
  TempDir dir;
  const auto start = [&](std::vector<std::string> args) {
    std::vector<std::string> argv{
        KOLVEX_DEVSERVER_BIN, "--db", (dir.path() / "db").string(), "--api-key", "k"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, dir.path());
  };
  for (const auto& [option, spec] :
       std::vector<std::pair<std::string, std::string>>{{"--fail", "attestations=abc"},
                                                        {"--fail", "attestations=700"},
                                                        {"--fail", "attestations=500y2"},
                                                        {"--fail", "no-equals"},
                                                        {"--fail", "(unclosed=500"},
                                                        {"--delay", "x=-5"},
                                                        {"--refuse", "x=Not A Code"}}) {
    const auto result = start({option, spec});
    EXPECT_NE(result.exit_code, 0) << option << " " << spec;
    EXPECT_NE(result.err.find(option), std::string::npos) << result.err;
  }
  const auto missing =
      run({KOLVEX_DEVSERVER_BIN, "--db", (dir.path() / "db").string()}, dir.path());
  EXPECT_NE(missing.exit_code, 0);
  EXPECT_NE(missing.err.find("--api-key"), std::string::npos);
}

} // namespace
} // namespace kolvex::testing
