/*
 * Tests the folder lookups and the secret store against a controlled environment. The folder test
 * sets, breaks and removes the XDG variables and finally HOME, through guard objects kept in
 * nested scopes. The secret test points XDG_CONFIG_HOME at a temporary folder, checks the files on
 * disk, then swaps in an in-memory store as the default.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/folders.h"
#include "platform/secrets.h"
#include "testutil/testutil.h"

namespace platform {
namespace {

using testutil::ScopedEnv;

TEST(Folders, CacheAndConfigFollowEnvironment) {
  ScopedEnv home("HOME", "/home/someone");
  {
    ScopedEnv c("XDG_CACHE_HOME", "/tmp/c");
    ScopedEnv g("XDG_CONFIG_HOME", "/tmp/g");
    EXPECT_EQ(*UserCacheDir(), "/tmp/c");
    EXPECT_EQ(*UserConfigDir(), "/tmp/g");
  }
  {
    ScopedEnv c("XDG_CACHE_HOME", "relative/c");  // only absolute values count
    ScopedEnv g("XDG_CONFIG_HOME", std::nullopt);
    EXPECT_EQ(*UserCacheDir(), "/home/someone/.cache");
    EXPECT_EQ(*UserConfigDir(), "/home/someone/.config");
  }
  ScopedEnv c("XDG_CACHE_HOME", std::nullopt);
  ScopedEnv nohome("HOME", std::nullopt);
  EXPECT_FALSE(UserCacheDir());
  EXPECT_FALSE(HomeDir());
  EXPECT_TRUE(ExecutablePath());
  // Written with kExeSuffix, the expectation holds for a non-empty suffix too.
  EXPECT_EQ(ExeName("sd-server"), std::string("sd-server") + kExeSuffix);
}

TEST(Secrets, FileStoreIsPrivate) {
  testutil::TempDir tmp;
  ScopedEnv g("XDG_CONFIG_HOME", tmp.path().string());
  auto store = DefaultSecretStore();
  auto missing = store->Get(kSecretHFToken);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(base::ErrorKind::NotFound));
  ASSERT_TRUE(store->Set(kSecretHFToken, "hf_abc"));
  EXPECT_EQ(*store->Get(kSecretHFToken), "hf_abc");
  struct stat dir {
  }, file{};
  ASSERT_EQ(stat((tmp.path() / "VelkSd").c_str(), &dir), 0);
  ASSERT_EQ(stat((tmp.path() / "VelkSd" / kSecretHFToken).c_str(), &file), 0);
  // The mask drops the file-type bits and leaves the permissions: 0700 lets only the owner enter
  // the folder.
  EXPECT_EQ(dir.st_mode & 0777, 0700u);
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  EXPECT_FALSE(store->Set("../escape", "x"));
  ASSERT_TRUE(store->Delete(kSecretHFToken));
  EXPECT_FALSE(store->Get(kSecretHFToken));
  EXPECT_TRUE(store->Delete(kSecretHFToken));  // deleting nothing is fine

  auto mem = std::make_shared<MemorySecretStore>();
  SetDefaultSecretStore(mem);
  ASSERT_TRUE(DefaultSecretStore()->Set(kSecretServerAPIKey, "k"));
  // Reading through mem shows that Set reached this very object by way of the default store.
  EXPECT_EQ(*mem->Get(kSecretServerAPIKey), "k");
  SetDefaultSecretStore(nullptr);
}

}  // namespace
}  // namespace platform
