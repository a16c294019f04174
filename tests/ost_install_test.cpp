// The real installer on real archives, which python3's tarfile makes as hostile as a row needs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "brefir/ostemplates.h"
#include "pnl/file.h"
#include "pnl/job.h"
#include "pnl/proc.h"
#include "support/faults.h"
#include "support/repo_server.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kPrelude = R"(import io, sys, tarfile
out = sys.argv[1] + '/out'
tar = tarfile.open('www/os 1.tar.gz', 'w:gz')
def add(name, kind=tarfile.REGTYPE, link='', data=b'x', mode=0o644):
  t = tarfile.TarInfo(name); t.type = kind; t.linkname = link; t.mode = mode
  t.size = len(data) if kind == tarfile.REGTYPE else 0
  tar.addfile(t, io.BytesIO(data))
def cut(): tar.close(); open('www/os 1.tar.gz', 'r+b').truncate(60)
)";

/// A repository "www" with one template, template directories "t" and "good", and "out", where
/// nothing may land.
class OstInstallTest : public support::TempDir {
 protected:
  OstInstallTest() {
    Put("out/victim", "untouched");
    Publish("2026-03-01 00:00:00", "add('os/init')");
  }

  /// Publishes the archive that `python` makes.
  void Publish(const std::string& utcmtime, const std::string& python) {
    PutIndex("file://" + Root().string() + "/www", utcmtime, "os 1.tar.gz");
    Put("www/make.py", kPrelude + python + "\ntar.close()\n");
    pnl_proc::Execute("python3 www/make.py " + Root().string()).Result();
  }
  void PutIndex(const std::string& url, const std::string& utcmtime, const std::string& filename) {
    Put("metadata.xml", "<doc url='" + url + "'><elem><osname>Os</osname><filename>" + filename +
                            "</filename><utcmtime>" + utcmtime + "</utcmtime><support>" +
                            "<elem version='5.2'>Panel</elem></support><macro/></elem></doc>");
  }
  static std::string Command(const std::string& dir, const std::string& rest = "main__Os -v 5.3") {
    return "exec " BREFIR_BIN_DIR "/ost_install -d metadata.xml -m panel -t " + dir + " -i " + rest;
  }
  static int Install(const std::string& dir = "t") {
    return pnl_proc::Execute(Command(dir)).Result();
  }
  /// The template as the catalogue lists it among the good or the failed ones.
  static ostemplate::OsMetaInfo Listed(bool failed) {
    ostemplate::OsInfoMap map;
    ostemplate::Manage("Panel", "5.3", "t", "").GetInstalledTemplates(map, failed);
    return map["main__Os"];
  }
};

TEST_F(OstInstallTest, InstallsAndUpdatesKeepingWhatTheAdministratorMade) {
  fs::create_directories("t/.unpack/main__Os.brefir-killed/tree");  // left by a dead installer
  fs::create_directories("t/.unpack/main__Os.x.brefir-killed");     // another template's
  ASSERT_EQ(Install(), 0);
  EXPECT_EQ(support::Tree("t/.unpack"), std::vector<std::string>{"main__Os.x.brefir-killed"});

  Put("t/main__Os/templatemacros.values", "M\t2\n");
  chmod("t/main__Os/templatemacros.values", 0640);
  Put("marker", "");
  fs::create_symlink("../../marker", "t/main__Os/restrict");
  Publish("2026-04-01 00:00:00",
          "add('top/metainfo.xml', data=b'<doc><osname>Other</osname><loaderefi64/></doc>')\n"
          "add('top/su', mode=0o6777); add('top/templatemacros.values'); add('top/autoupdate')");
  ASSERT_EQ(Install(), 0);
  const ostemplate::OsMetaInfo info = Listed(false);
  EXPECT_EQ(info.date, "2026-04-01 00:00:00");
  EXPECT_EQ(info.name, "Os");
  EXPECT_TRUE(info.loaderefi64 && info.restrict && !info.autoupdate && !info.macro);
  EXPECT_EQ(Get("t/main__Os/templatemacros.values"), "M\t2\n");
  EXPECT_EQ(pnl_file::Info("t/main__Os/templatemacros.values").GetAttrs().mode, 0640U);
  EXPECT_EQ(pnl_file::Info("t/main__Os/su").GetAttrs().mode, 0755U);
  EXPECT_FALSE(fs::exists("t/main__Os/os"));
  EXPECT_EQ(fs::read_symlink("t/main__Os/restrict"), "../../marker");
}

/// Macro values that are set before and committed after, markers that are set at the last moments.
TEST_F(OstInstallTest, AnUpdateKeepsWhatIsChangedMeanwhile) {
  if (!support::FaultsWork()) GTEST_SKIP() << "system calls cannot be intercepted here";
  ASSERT_EQ(Install(), 0);
  fs::create_directory("var");
  const auto mark = [](const std::string& marker) {
    return "exec " BREFIR_BIN_DIR "/brefirctl template mark main__Os " + marker +
           " on --templates t";
  };
  ostemplate::Manage("Panel", "5.3", "t", "").SetOsTemplateMacroValue("main__Os", "m", "2");
  std::optional<pnl_proc::Execute> late;
  const auto change = [&](const support::Call& call) {
    if (call.number == SYS_syncfs) pnl_proc::Execute(mark("autoupdate")).Result();
    if (call.number == SYS_renameat2) {
      late.emplace(mark("restrict"));
      pnl_proc::Sleep(300);  // it waits, or is lost with the old tree
    }
    return 0;
  };
  support::Intercept({SYS_syncfs, SYS_renameat2}, change, [] { Install(); });
  EXPECT_EQ(late->Result(), 0);
  EXPECT_TRUE(Listed(false).autoupdate && Listed(false).restrict);
  pnl_job::Commit();
  EXPECT_EQ(Get("t/main__Os/templatemacros.values"), "m\t2");
}

/// A first installation that fails says why where the catalogue finds it; an update that fails
/// leaves the good copy; nothing lands outside and nothing stays behind.
TEST_F(OstInstallTest, HostileArchives) {
  const struct {
    const char* python;
    const char* type;  ///< of the failure; "" for what is made harmless
  } rows[] = {
      {"add('os/init'); add('../out/member')", "archive"},
      {"add('/' + out + '/member')", ""},
      {"add('l', tarfile.SYMTYPE, out); add('l/member')", "archive"},
      {"add('l', tarfile.SYMTYPE, '../../../../out/victim')", "access"},
      {"add('d/metainfo.xml', data=b'<doc/>'); add('d/l', tarfile.SYMTYPE, '../x')", "access"},
      {"add('l', tarfile.LNKTYPE, out + '/victim')", "archive"},
      {"add('null', tarfile.CHRTYPE)", "access"},
      {"add('metainfo.xml', tarfile.FIFOTYPE)", "access"},
      {"add('metainfo.xml')", "xml"},
      {"add('os/init', data=b'x' * 9999); cut()", "archive"},
  };
  ASSERT_EQ(Install("good"), 0);
  for (const auto& [python, type] : rows) {
    SCOPED_TRACE(python);
    const int code = *type == '\0' ? 0 : 1;
    fs::remove_all("t");
    Publish("", python);
    EXPECT_EQ(Install(), code);
    EXPECT_EQ(Listed(true).install_result_type, type);
    EXPECT_TRUE(fs::is_empty("t/.unpack"));
    if (code == 0) continue;
    EXPECT_EQ(Install("good"), code);
    EXPECT_EQ(support::Tree("good"),
              (std::vector<std::string>{".unpack", "main__Os", "main__Os/metainfo.xml",
                                        "main__Os/os", "main__Os/os/init"}));
  }
  EXPECT_EQ(support::Tree("out"), std::vector<std::string>{"victim"});
}

TEST_F(OstInstallTest, RefusesBeforeItFetches) {
  EXPECT_EQ(pnl_proc::Execute(Command("t", "../t__Os -v 5.3")).Result(), 2);
  EXPECT_EQ(pnl_proc::Execute(Command("t", "main__Os -v 5.1")).Result(), 1);
  EXPECT_EQ(Listed(true).install_result_type, "version");
  PutIndex("file:///", "", "../www/os 1.tar.gz");
  EXPECT_EQ(Install(), 1);
  EXPECT_EQ(Listed(true).install_result_type, "index");
  PutIndex("http://user:secret@127.0.0.1:1", "", "os 1.tar.gz");
  EXPECT_EQ(Install(), 1);
  EXPECT_EQ(Listed(true).install_result, "fetch file http://127.0.0.1:1/os%201.tar.gz");
  Put("metadata.xml", "<html/>");
  EXPECT_EQ(Install(), 1);
  EXPECT_EQ(Listed(true).install_result_type, "xml");
}

TEST_F(OstInstallTest, LeavesOthersRoomOnTheDisk) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to mount a small disk";
  Publish("", "add('os/init', data=bytes(16 << 20))");
  pnl_proc::Execute small(
      "mkdir t; exec unshare -m sh -c 'mount -t tmpfs -o size=72m none t && " + Command("t") + "'",
      pnl_proc::kMergeStderr);
  EXPECT_NE(small.Str().find("almost no space left for data"), std::string::npos);
}

TEST_F(OstInstallTest, OneAtATimeAndStoppedCleanly) {
  const support::RepoServer server("www");
  server.Fault("os 1.tar.gz", "stall-body 10 60");
  PutIndex(server.Url(), "", "os 1.tar.gz");
  pnl_proc::Execute first(Command("t"));
  while (server.Requests().empty()) pnl_proc::Sleep(10);
  EXPECT_EQ(Install(), 1);
  EXPECT_EQ(server.Requests().size(), 1U);
  kill(first.Pid(), SIGTERM);
  EXPECT_EQ(first.Result(), 1);
  EXPECT_EQ(Listed(true).install_result_type, "stopped");
  EXPECT_TRUE(fs::is_empty("t/.unpack"));
}

}  // namespace
