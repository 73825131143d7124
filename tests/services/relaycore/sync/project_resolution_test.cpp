// Project resolution against the local API server (and, for the answers it never
// gives, a client that answers what the test says).
#include "services/relaycore/sync/project_resolution.hpp"

#include "core/fs.hpp"
#include "core/json.hpp"
#include "paths.hpp"
#include "protocol/http_loader.hpp"
#include "services/local_config.hpp"
#include "support/e2e.hpp"
#include "support/upload_repo.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <tuple>

namespace kolvex::services::relaycore::sync {
namespace {

namespace stdfs = std::filesystem;
using core::Value;
using testing::DevServer;

class ProjectResolutionTest : public testing::ScratchRepoTest {
protected:
  void SetUp() override
  {
    ScratchRepoTest::SetUp();
    repo.git({"remote", "add", "origin", "https://dev:s3cr3t-token@GitHub.com/acme/widgets.git"});
  }

  [[nodiscard]] core::Map config() const { return shared::load_local_config(repo.path()); }

  // How many resolve requests reached `server`.  The server logs a request after
  // answering it, so a count still short of `at_least` is read again for a while.
  static std::size_t resolves(const DevServer& server, std::size_t at_least = 0)
  {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (true) {
      const std::string log = server.log();
      std::size_t count = 0;
      for (std::size_t at = log.find("/v1/projects/resolve"); at != std::string::npos;
           at = log.find("/v1/projects/resolve", at + 1)) {
        ++count;
      }
      if (count >= at_least || std::chrono::steady_clock::now() > deadline) {
        return count;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  contracts::ScopedApiClient real{protocol::http_client()};
};

TEST_F(ProjectResolutionTest, ResolvesOnceAndRemembersTheProjectAndTeam)
{
  DevServer server;
  shared::save_local_config(repo.path(), core::Map{{"agents", core::List{"claude-code"}}});
  const ProjectResolution first =
      resolve_project_id(repo.handle(), server.api_key(), server.url(), std::int64_t{1});
  ASSERT_TRUE(first.ok()) << first.reason.value_or("");
  EXPECT_TRUE(first.created);
  EXPECT_FALSE(first.code);
  EXPECT_EQ(*config().find("project_id"), Value(*first.project_id));
  EXPECT_EQ(*config().find("team_id"), Value(1));
  EXPECT_EQ(*config().find("agents"), Value(core::List{"claude-code"})); // kept

  // The saved team id is used (and saved again) when the caller names none; the
  // same repository under another spelling is the same project.
  repo.git({"remote", "set-url", "origin", "git@github.com:acme/widgets"});
  const ProjectResolution again = resolve_project_id(repo.handle(), server.api_key(), server.url());
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again.created);
  EXPECT_EQ(again.project_id, first.project_id);
  EXPECT_EQ(*config().find("team_id"), Value(1));
}

TEST_F(ProjectResolutionTest, MissingCredentialsOrRemoteFailWithoutTheNetwork)
{
  DevServer server;
  testing::TempDir no_repo; // not even a repository: the key is checked first
  for (const auto& [key, url] :
       std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>>{
           {"", server.url()},
           {std::nullopt, server.url()},
           {server.api_key(), ""},
           {server.api_key(), std::nullopt}}) {
    const ProjectResolution result =
        resolve_project_id(paths::RepositoryHandle(no_repo.path()), key, url);
    EXPECT_FALSE(result.ok());
    EXPECT_EQ(result.code, std::string(NOT_SIGNED_IN));
    EXPECT_EQ(result.reason, "not signed in");
  }
  repo.git({"remote", "remove", "origin"});
  const ProjectResolution no_origin =
      resolve_project_id(repo.handle(), server.api_key(), server.url());
  EXPECT_EQ(no_origin.code, std::string(NO_ORIGIN));
  EXPECT_EQ(no_origin.reason, "this repo has no origin remote");
  EXPECT_EQ(resolves(server), 0u);
}

TEST_F(ProjectResolutionTest, EveryRefusalKeepsItsCodeAndGetsItsRemedy)
{
  const std::vector<std::pair<std::string_view, std::string>> codes = {
      {contracts::CODE_KEY_REJECTED, "Run `kolvex auth login`."},
      {contracts::CODE_AMBIGUOUS_TEAM, "You belong to several teams."},
      {contracts::CODE_REPO_AMBIGUOUS, "Two projects on your team claim this repository."},
      {contracts::CODE_REPO_CONFLICT, "This repository already has a project."},
      {contracts::CODE_NOT_A_MEMBER, "Ask a team admin to add you"},
      {contracts::CODE_CAPACITY, "This team is at its project limit."},
      {contracts::CODE_BAD_REMOTE, "kolvex identifies a repo by its origin remote. Check"},
      {"brand_new_code", std::string(_REMEDY_UNREACHABLE)},
  };
  for (const auto& [code, remedy_start] : codes) {
    DevServer server({.args = {"--refuse", "projects/resolve=" + std::string(code)}});
    const ProjectResolution result =
        resolve_project_id(repo.handle(), server.api_key(), server.url());
    EXPECT_FALSE(result.ok()) << code;
    EXPECT_EQ(result.code, std::string(code));
    EXPECT_TRUE(result.reason && !result.reason->empty()) << code;
    EXPECT_TRUE(remedy(result.code).starts_with(remedy_start))
        << code << ": " << remedy(result.code);
    EXPECT_FALSE(config().contains("project_id")) << code;
  }
}

TEST_F(ProjectResolutionTest, AnUnreachableServerIsNamedByErrorClassOnly)
{
  DevServer server;
  const std::string url = server.url();
  ASSERT_EQ(server.stop(), 0);
  const ProjectResolution result = resolve_project_id(repo.handle(), server.api_key(), url);
  EXPECT_EQ(result.code, "unreachable");
  EXPECT_EQ(result.reason, "could not reach kolvex (ApiError)");
  EXPECT_EQ(remedy(result.code), _REMEDY_UNREACHABLE);
}

// While it lives, resolve answers what the test sets; nothing else is asked.
struct AnsweringClient {
  Value answer_value;
  std::optional<std::int64_t> team_asked;
  std::string remote_asked;
  testing::FakeApiClient fake;
  contracts::ScopedApiClient scoped{fake};

  AnsweringClient()
  {
    fake.resolve = [this](const std::string& remote, std::optional<std::int64_t> team_id) {
      team_asked = team_id;
      remote_asked = remote;
      return answer_value;
    };
  }
};

TEST_F(ProjectResolutionTest, ProjectIdsConvertOrGiveBadResponse)
{
  AnsweringClient client;
  const std::vector<std::pair<Value, std::optional<std::int64_t>>> answers = {
      {Value(core::Map{{"projectId", 42}}), 42},
      {Value(core::Map{{"projectId", " 42 "}, {"title", "W"}, {"created", true}}), 42},
      {Value(core::Map{{"projectId", 42.9}}), 42},
      {Value(core::Map{{"projectId", 0}}), std::nullopt},
      {Value(core::Map{{"projectId", -3}}), std::nullopt},
      {Value(core::Map{{"projectId", "-3"}}), std::nullopt},
      {Value(core::Map{{"projectId", 0.5}}), std::nullopt},
      {Value(core::Map{{"projectId", core::BigInt{"99999999999999999999"}}}), std::nullopt},
      {Value(core::Map{{"projectId", "abc"}}), std::nullopt},
      {Value(core::Map{{"projectId", "4.5"}}), std::nullopt},
      {Value(core::Map{{"projectId", Value()}}), std::nullopt},
      {Value(core::Map{{"title", "no id"}}), std::nullopt},
      {Value(core::List{42}), std::nullopt},
      {Value("42"), std::nullopt},
  };
  for (const auto& [answer, expected] : answers) {
    shared::save_local_config(repo.path(), core::Map{});
    client.answer_value = answer;
    const ProjectResolution result = resolve_project_id(repo.handle(), "key", "http://127.0.0.1:1");
    EXPECT_EQ(result.project_id, expected) << core::json::dump(answer);
    if (!expected) {
      EXPECT_EQ(result.code, "bad_response");
      EXPECT_TRUE(result.reason->starts_with("the server returned no usable project id ("))
          << *result.reason;
      EXPECT_EQ(config().find("project_id"), nullptr) << core::json::dump(answer);
    }
  }
  client.answer_value = Value(core::Map{{"projectId", "abc"}});
  EXPECT_EQ(resolve_project_id(repo.handle(), "key", "http://127.0.0.1:1").reason,
            "the server returned no usable project id ('abc')");
  client.answer_value = Value(core::Map{{"projectId", "42"}, {"title", "W"}, {"created", 1}});
  const ProjectResolution titled = resolve_project_id(repo.handle(), "key", "http://127.0.0.1:1");
  EXPECT_EQ(titled.title, "W");
  EXPECT_TRUE(titled.created);
}

// An id written into the configuration by hand is taken only when it is a whole
// number from 1; anything else is named, never rounded or taken as no project.
TEST_F(ProjectResolutionTest, ConfiguredProjectIdsAreUsableOrNamed)
{
  const std::vector<std::tuple<Value, std::optional<std::string>, std::optional<std::string>>>
      rows = {
          {Value(7), "7", std::nullopt},
          {Value(" 12 "), "12", std::nullopt},
          {Value("abc"), std::nullopt, "'abc'"},
          {Value(4.2), std::nullopt, "4.2"},
          {Value(-3), std::nullopt, "-3"},
          {Value("0x10"), std::nullopt, "'0x10'"},
          {Value(0), std::nullopt, std::nullopt},
          {Value(""), std::nullopt, std::nullopt},
      };
  for (const auto& [value, linked, unusable] : rows) {
    shared::save_local_config(repo.path(), core::Map{{"project_id", value}});
    EXPECT_EQ(linked_project_id(repo.path()), linked) << core::json::dump(value);
    EXPECT_EQ(unusable_project_id(repo.handle()), unusable) << core::json::dump(value);
  }
}

TEST_F(ProjectResolutionTest, TheRemoteGoesWithoutCredentialsAndTheSavedTeamGoesWithIt)
{
  AnsweringClient client;
  client.answer_value = Value(core::Map{{"projectId", 3}});
  shared::save_local_config(repo.path(), core::Map{{"team_id", "7"}});
  ASSERT_TRUE(resolve_project_id(repo.handle(), "key", "http://127.0.0.1:1").ok());
  EXPECT_EQ(client.remote_asked, "https://GitHub.com/acme/widgets.git");
  EXPECT_EQ(client.team_asked, 7);
  EXPECT_EQ(*config().find("team_id"), Value(7));
  EXPECT_EQ(*config().find("project_id"), Value(3));
}

TEST_F(ProjectResolutionTest, AnUnreadableConfigStillResolvesButCannotBeSavedOver)
{
  AnsweringClient client;
  client.answer_value = Value(core::Map{{"projectId", 9}});
  const stdfs::path file = paths::local_config(repo.path());
  stdfs::create_directories(file.parent_path());
  core::fs::atomic_replace(file, "agents: [claude-code\n"); // not YAML
  const ProjectResolution result = resolve_project_id(repo.handle(), "key", "http://127.0.0.1:1");
  EXPECT_FALSE(client.team_asked); // the server was asked all the same
  EXPECT_FALSE(result.ok());
  EXPECT_EQ(result.code, std::string(CONFIG_UNWRITABLE));
  EXPECT_EQ(result.reason, "could not save the project id locally (ConfigError)");
  EXPECT_EQ(core::fs::read_text(file), "agents: [claude-code\n"); // the user's file is kept
}

TEST_F(ProjectResolutionTest, AnUnwritableConfigIsReportedAlthoughTheServerAnswered)
{
  DevServer server;
  // The cache directory is a link out of the repository: refused, never written.
  testing::TempDir elsewhere;
  stdfs::create_directories(paths::kolvex_dir(repo.path()));
  // Opened before the link appears (a handle refuses to open through one).
  const paths::RepositoryHandle opened(repo.path());
  stdfs::create_directory_symlink(elsewhere.path(), paths::platform_dir(repo.path()));
  const ProjectResolution result = resolve_project_id(opened, server.api_key(), server.url());
  EXPECT_FALSE(result.ok());
  EXPECT_EQ(result.code, std::string(CONFIG_UNWRITABLE));
  EXPECT_EQ(remedy(result.code).rfind("The project resolved but the id could not be saved.", 0),
            0u);
  EXPECT_EQ(resolves(server, 1), 1u);
  EXPECT_TRUE(stdfs::is_empty(elsewhere.path()));
}

TEST(Remedy, UnknownAbsentAndLocalCodesFallBackToUnreachable)
{
  EXPECT_EQ(remedy(std::nullopt), _REMEDY_UNREACHABLE);
  EXPECT_EQ(remedy(""), _REMEDY_UNREACHABLE);
  EXPECT_EQ(remedy("unreachable"), _REMEDY_UNREACHABLE);
  EXPECT_EQ(remedy("bad_response"), _REMEDY_UNREACHABLE);
  EXPECT_EQ(remedy(std::string(NOT_SIGNED_IN)),
            "Run `kolvex auth login` and they upload on the next `kolvex sync`.");
  EXPECT_EQ(_REMEDIES.size(), 10u);
}

TEST_F(ProjectResolutionTest, ResolveIfUnlinkedFilesThePendingAttestationFirst)
{
  DevServer server;
  repo.commit_file("a.txt", "one\n", "first");
  const stdfs::path pending = paths::commit_attestation(repo.path());
  stdfs::create_directories(pending.parent_path());
  core::fs::atomic_replace(pending, "model: claude-opus-4-6\nsummary: linked already\n");
  shared::save_local_config(repo.path(), core::Map{{"project_id", 5}});

  const auto [archived, resolution] =
      resolve_if_unlinked(repo.handle(), server.api_key(), server.url());
  EXPECT_TRUE(archived.found);
  EXPECT_FALSE(stdfs::exists(pending));
  EXPECT_FALSE(resolution);
  EXPECT_EQ(resolves(server), 0u);

  shared::save_local_config(repo.path(), core::Map{{"project_id", ""}});
  const auto [none, resolved] = resolve_if_unlinked(repo.handle(), server.api_key(), server.url());
  EXPECT_FALSE(none.found);
  ASSERT_TRUE(resolved);
  EXPECT_TRUE(resolved->ok());
  EXPECT_EQ(linked_project_id(repo.path()), std::to_string(*resolved->project_id));
}

} // namespace
} // namespace kolvex::services::relaycore::sync
