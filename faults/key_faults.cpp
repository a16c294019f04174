// The panel's key pair: private and public key, their copies and the new ones beside them.

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string_view>

#include "brefir/sshkey_generate.h"
#include "faults/operation.h"
#include "pnl/file.h"

namespace {

namespace fs = std::filesystem;

using namespace faults;

constexpr std::string_view kHead = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
constexpr const char* kGenerator = "/usr/bin/ssh-keygen";

/// Which public key belongs to a private one: "" to none.
const std::string& PublicOf(const std::string& private_key) {
  static std::map<std::string, std::string> known;
  const auto [found, is_new] = known.try_emplace(private_key);
  if (!is_new) return found->second;
  pnl_file::Tmp file(fs::temp_directory_path() / "private");
  file.Write(private_key);
  file.Close();
  found->second = Shell(std::string(kGenerator) + " -y -P '' -f " + file.Str() + " 2>&1 || true");
  return found->second;
}

bool Match(const std::string& private_key, const std::string& public_key) {
  return public_key.starts_with("ssh-") && PublicOf(private_key) == public_key;
}

bool IsPublic(const std::string& name) {
  return name.find(".pub") != std::string::npos;
}

bool SomePairIsWhole() {
  for (const auto& secret : fs::directory_iterator(".")) {
    if (IsPublic(secret.path())) continue;
    for (const auto& open : fs::directory_iterator(".")) {
      if (IsPublic(open.path()) && Match(Get(secret.path()), Get(open.path()))) return true;
    }
  }
  return false;
}

/// The old pair, made once.
const std::pair<std::string, std::string>& OldPair() {
  static const std::pair<std::string, std::string> pair = [] {
    Shell("ssh-keygen -t rsa -q -f first -N ''");
    std::pair<std::string, std::string> made(Get("first"), Get("first.pub"));
    Shell("rm first first.pub");
    return made;
  }();
  return pair;
}

/// All but the old one, which was open before.
bool SecretsAreClosed() {
  const bool old = Get("key") == OldPair().first;
  for (const auto& entry : fs::directory_iterator(".")) {
    struct stat info {};
    if (old && entry.path() == "./key") continue;
    const bool secret = Get(entry.path()).starts_with(kHead);
    if (secret && stat(entry.path().c_str(), &info) == 0 && (info.st_mode & 077) != 0) return false;
  }
  return true;
}

void PutOldPair() {
  Put("key", OldPair().first, 0644);
  Put("key.pub", OldPair().second, 0644);
}

void PutOldPairAndCopy() {
  PutOldPair();
  Put("key.old", "of an earlier run", 0666);
}

std::string State() {
  if (!SomePairIsWhole()) return "no whole pair";
  if (!SecretsAreClosed()) return "an open secret";
  const bool old_secret = Get("key") == OldPair().first;
  const bool old_public = Get("key.pub") == OldPair().second;
  if (old_secret && old_public) return "old";
  if (!old_secret && old_public) return "between";
  return Match(Get("key"), Get("key.pub")) ? "new" : "no pair";
}

/// `rsa` keys take a second each: what makes them here makes others.
void PutFastGenerator(const std::string& dir) {
  Put(dir + "/ssh-keygen",
      "#!/bin/sh\nexec " + std::string(kGenerator) + " -t ed25519 -q -f \"$5\" -N '' -C panel\n",
      0755);
  setenv("PATH", (dir + ":" + getenv("PATH")).c_str(), 1);
}

Operation NewPair(const std::string& name, void (*prepare)()) {
  return {.name = "key pair, " + name,
          .prepare = prepare,
          .work =
              [] {
                const ssh_gen::SshKeyGenerator generator("key.pub", "key", "");
                pnl_job::Commit();
              },
          .state = State,
          .torn = "between",
          .widest = 0644,
          .leaves = true,
          .every = 8};
}

}  // namespace

int main(int argc, char** argv) {
  const pnl_file::TmpDir programs(fs::temp_directory_path() / "programs");
  PutFastGenerator(programs);
  return faults::Run(
      argc, argv,
      {NewPair("the first copy", PutOldPair), NewPair("over an open copy", PutOldPairAndCopy)});
}
