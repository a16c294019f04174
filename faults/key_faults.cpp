// The panel's key pair: private and public key, their copies and the new ones beside them.

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string_view>

#include "brefir/sshkey_generate.h"
#include "faults/operation.h"
#include "pnl/file.h"

namespace {

namespace fs = std::filesystem;

using faults::Operation;
using faults::Put;
using faults::Shell;
using faults::Text;

/// RFC 4648 section 4, without white space.
std::string Base64(std::string_view text) {
  constexpr std::string_view kDigits =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes;
  unsigned bits = 0;
  int count = 0;
  for (const char c : text) {
    const std::size_t digit = kDigits.find(c);
    if (digit == std::string_view::npos) continue;
    bits = bits << 6 | static_cast<unsigned>(digit);
    if ((count += 6) < 8) continue;
    bytes += static_cast<char>(bits >> (count -= 8) & 0xff);
  }
  return bytes;
}

constexpr std::string_view kHead = "-----BEGIN OPENSSH PRIVATE KEY-----\n";

/// An unencrypted private key file of ssh-keygen(1) holds the public key as it is.
bool Match(const std::string& private_key, const std::string& public_key) {
  constexpr std::string_view kTail = "-----END OPENSSH PRIVATE KEY-----\n";
  if (!private_key.starts_with(kHead) || !private_key.ends_with(kTail)) return false;
  const std::size_t begin = public_key.find(' ') + 1;
  const std::string blob = Base64(public_key.substr(begin, public_key.find(' ', begin) - begin));
  const std::string body =
      private_key.substr(kHead.size(), private_key.size() - kHead.size() - kTail.size());
  return !blob.empty() && Base64(body).find(blob) != std::string::npos;
}

bool IsPublic(const std::string& name) {
  return name.find(".pub") != std::string::npos;
}

bool SomePairIsWhole() {
  for (const auto& secret : fs::directory_iterator(".")) {
    if (IsPublic(secret.path())) continue;
    for (const auto& open : fs::directory_iterator(".")) {
      if (IsPublic(open.path()) && Match(Text(secret.path()), Text(open.path()))) return true;
    }
  }
  return false;
}

/// The old pair, made once.
const std::pair<std::string, std::string>& OldPair() {
  static const std::pair<std::string, std::string> pair = [] {
    Shell("ssh-keygen -t rsa -q -f first -N ''");
    std::pair<std::string, std::string> made(Text("first"), Text("first.pub"));
    Shell("rm first first.pub");
    return made;
  }();
  return pair;
}

/// All but the old one, which was open before.
bool SecretsAreClosed() {
  const bool old = Text("key") == OldPair().first;
  for (const auto& entry : fs::directory_iterator(".")) {
    struct stat info {};
    if (old && entry.path() == "./key") continue;
    const bool secret = Text(entry.path()).starts_with(kHead);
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
  const bool old_secret = Text("key") == OldPair().first;
  const bool old_public = Text("key.pub") == OldPair().second;
  if (old_secret && old_public) return "old";
  if (!old_secret && old_public) return "between";
  return Match(Text("key"), Text("key.pub")) ? "new" : "no pair";
}

/// `rsa` keys take a second each: what makes them here makes others.
void PutFastGenerator(const std::string& dir) {
  Put(dir + "/ssh-keygen",
      "#!/bin/sh\nexec /usr/bin/ssh-keygen -t ed25519 -q -f \"$5\" -N '' -C panel\n", 0755);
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
