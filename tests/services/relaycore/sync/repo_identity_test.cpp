#include "services/relaycore/sync/repo_identity.hpp"

#include "support/repo.hpp"

#include <gtest/gtest.h>

namespace kolvex::services::repo_identity {
namespace {

TEST(RepoIdentity, SpellingsOfOneRepositoryNormaliseAlike)
{
  for (const char* same : {"git@GitHub.com:acme/widgets.git",
                           "https://github.com/acme/widgets",
                           "https://user:token@github.com/acme/widgets.git/",
                           "ssh://git@github.com:22/acme/widgets",
                           "  github.com:acme/widgets\n"}) {
    EXPECT_EQ(normalize_remote(same), "github.com/acme/widgets") << same;
  }
  EXPECT_EQ(normalize_remote("ssh://git@[::1]:2222/a/b.git"), "[::1]/a/b");
  for (const char* bad : {"",
                          "/home/dev/repo",
                          "../repo",
                          "file:///srv/repo.git",
                          "https://github.com/",
                          "://x/y",
                          "https://@/a"}) {
    EXPECT_EQ(normalize_remote(bad), std::nullopt) << bad;
  }
}

TEST(RepoIdentity, CredentialsQueryAndFragmentAreDropped)
{
  EXPECT_EQ(without_credentials("https://dev:tok@host.example/a/b.git"),
            "https://host.example/a/b.git");
  EXPECT_EQ(without_credentials("https://tok@host/a?private_token=x#frag"), "https://host/a");
  EXPECT_EQ(without_credentials("ssh://git@host:22/a/b"), "ssh://host:22/a/b");
  EXPECT_EQ(without_credentials("https://host"), "https://host");
  EXPECT_EQ(without_credentials("git@host:a/b.git"), "git@host:a/b.git");
  EXPECT_EQ(without_credentials("/srv/repo"), "/srv/repo");
}

TEST(RepoIdentity, OriginRemoteOfARealRepository)
{
  testing::TempRepo repo;
  EXPECT_EQ(origin_remote(repo.path()), "");
  repo.git({"remote", "add", "origin", "https://me:hunter2@git.example/team/app.git"});
  EXPECT_EQ(origin_remote(repo.path()), "https://git.example/team/app.git");
  testing::TempDir not_a_repo;
  EXPECT_EQ(origin_remote(not_a_repo.path() / "missing"), "");
}

} // namespace
} // namespace kolvex::services::repo_identity
