#include "fleet/run.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <memory>
#include <thread>

#include "fleet/edits.h"
#include "fleet/journal.h"
#include "pnl/file.h"
#include "support/error_of.h"
#include "support/lab.h"

namespace {

using fleet::NodeRunState;
using fleet::RunState;
using support::LabNode;

/// A panel with a journal, and nodes with a file each.
class RunTest : public support::LabTest {
 protected:
  void SetUp() override {
    support::LabTest::SetUp();
    std::filesystem::remove_all("/srv/panel");
    pnl_file::MkDir("/srv/panel");
    db_ = pnl_db::Cache::Open("sqlite:/srv/panel/fleet.db");
    journal_ = std::make_unique<fleet::Journal>(db_);
  }

  void Start(std::size_t count) {
    while (nodes_.size() < count) {
      nodes_.push_back(std::make_unique<LabNode>());
      nodes_.back()->Exec("mkdir -p /srv/t/dir; echo one >/srv/t/file; chmod 640 /srv/t/file");
      targets_.push_back({"n" + std::to_string(nodes_.size()), nodes_.back()->Login()});
      targets_.back().login->name = targets_.back().name;
    }
  }

  /// Sums and attributes of all files, and what is left of runs.
  std::string Tree(std::size_t i) const {
    return nodes_[i]->Exec(
        "cd /srv/t && find . -exec stat -c '%n %F %a %u:%g' {} + | sort; find . -type f -exec "
        "cksum "
        "{} + | sort -k3; find /srv/t /var/lib -name '.brefir*' -o -path '*/brefir/runs/*/[!e]*'");
  }
  std::string Trees() const {
    std::string trees;
    for (std::size_t i = 0; i < nodes_.size(); ++i) trees += Tree(i);
    return trees;
  }

  /// Two files and a directory.
  static std::vector<fleet::Edit> Edits(const std::string& text = "two\n") {
    return {{.look =
                 [](fleet::Looks& looks) {
                   looks.files.insert("/srv/t/file");
                   looks.files.insert("/srv/t/made/new");
                   looks.files.insert("/srv/t/dir/last");
                   looks.missing.insert("/srv/t/made");
                 },
             .make =
                 [text](fleet::Draft& draft) {
                   draft.Write("/srv/t/file", text);
                   draft.MakeDirs("/srv/t/made");
                   draft.Write("/srv/t/made/new", "new\n");
                   draft.Write("/srv/t/dir/last", text);
                 }}};
  }

  fleet::RunReport Make(const fleet::RunPolicy& policy = {}) { return Make(Edits(), policy); }
  fleet::RunReport Make(const std::vector<fleet::Edit>& edits, const fleet::RunPolicy& policy = {},
                        const fleet::FanOptions& fan = {}) {
    fleet::RunOptions options;
    options.policy = policy;
    options.fan = fan;
    fleet::Run run(journal_.get(), targets_, options);
    run.Plan(edits);
    return run.Make();
  }

  /// The next rename on the first node takes its time.
  void SlowRename(const std::string& seconds = "2") const {
    nodes_[0]->Fault("stub mv 'mkdir /tmp/slow 2>/dev/null && sleep " + seconds +
                     "; exec /bin/mv \"$@\"'");
    nodes_[0]->Exec("rm -rf /tmp/slow");
  }
  void AwaitSlow() const { nodes_[0]->Exec("until [ -d /tmp/slow ]; do sleep 0.02; done"); }

  static std::string Words(const fleet::RunReport& report) {
    std::string words = ToText(report.state) + ":";
    for (const fleet::NodeReport& node : report.nodes) {
      words += " " + ToText(node.state);
      const std::string reason = node.reason.substr(0, node.reason.find(": cannot create"));
      if (!reason.empty()) words += "(" + reason + ")";
    }
    return words;
  }

  std::shared_ptr<pnl_db::Cache> db_;
  std::unique_ptr<fleet::Journal> journal_;
  std::vector<std::unique_ptr<LabNode>> nodes_;
  std::vector<fleet::RunTarget> targets_;
};

TEST_F(RunTest, AllHaveItOrNone) {
  Start(3);
  const std::string before = Trees();
  fleet::RunReport report = Make();
  EXPECT_EQ(Words(report), "done: done done done");
  EXPECT_EQ(nodes_[2]->Exec("cat /srv/t/file /srv/t/made/new; stat -c %a /srv/t/file"),
            "two\nnew\n640\n");
  EXPECT_EQ(Words(Make()), "done: unchanged unchanged unchanged");
  EXPECT_EQ(Words(fleet::UndoRun(*journal_, report.id, {})), "undone: undone undone undone");
  EXPECT_EQ(Trees(), before);
  EXPECT_EQ(Words(fleet::UndoRun(*journal_, report.id, {})), "undone: undone undone undone");
  // One node fails at its last step, or is lost in the middle.
  nodes_[1]->Exec("mount -t tmpfs -o ro,mode=755 none /srv/t/dir");
  report = Make();
  EXPECT_EQ(Words(report),
            "undone: undone undone('/srv/t/dir/last': the temporary file beside it "
            "cannot be made) undone");
  EXPECT_EQ(Trees(), before);
  EXPECT_EQ(Words(Make(fleet::RunPolicy{.max_failed = 1})),
            "partly: done undone('/srv/t/dir/last': the temporary "
            "file beside it cannot be made) done");
  EXPECT_EQ(fleet::UndoRun(*journal_, report.id + 1, {}).state, RunState::kUndone);
  EXPECT_EQ(Trees(), before);
}

/// Runs `work` in a process that is killed at event number `at`; returns whether it came so far.
bool Killed(int at,
            const std::function<void(fleet::RunWatch watch, fleet::Journal& journal)>& work) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::atomic<int> events = 0;
    const auto event = [&] {
      if (++events == at) kill(getpid(), SIGKILL);
    };
    fleet::Journal journal(pnl_db::Cache::Open("sqlite:/srv/panel/fleet.db"));
    work({.phase = [&](fleet::RunPhase, std::size_t) { event(); },
          .begun = [&](std::size_t) { event(); },
          .ended = [&](std::size_t, const std::string&) { event(); }},
         journal);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) || status == 0);
  return WIFSIGNALED(status);
}

TEST_F(RunTest, WhateverDiesItIsAllOrNone) {
  Start(2);
  const std::string before = Trees();
  Make();
  const std::string after = Trees();
  ASSERT_EQ(Words(fleet::UndoRun(*journal_, 1, {})), "undone: undone undone");
  int made = 0;
  for (int at = 1;; ++at) {
    SCOPED_TRACE(at);
    const bool killed = Killed(at, [&](fleet::RunWatch watch, fleet::Journal& journal) {
      fleet::RunOptions options;
      options.watch = std::move(watch);
      fleet::Run run(&journal, targets_, options);
      run.Plan(Edits());
      run.Make();
    });
    const auto unfinished = journal_->Unfinished();
    if (!unfinished.empty() && at % 2 == 0) {  // who resumes is killed, too
      Killed(at % 5, [&](fleet::RunWatch watch, fleet::Journal& journal) {
        fleet::RecoverOptions options;
        options.watch = std::move(watch);
        fleet::ResumeRun(journal, unfinished[0].id, options);
      });
    }
    for (const fleet::RunHead& run : journal_->Unfinished())
      EXPECT_EQ(Words(fleet::ResumeRun(*journal_, run.id, {})), "done: done done");
    const fleet::RunHead last = journal_->Runs()[0];
    EXPECT_EQ(Trees(), last.state == RunState::kDone ? after : before);
    made += last.state == RunState::kDone ? 1 : 0;
    fleet::UndoRun(*journal_, last.id, {});
    EXPECT_EQ(Trees(), before);
    if (!killed) break;
    ASSERT_LT(at, 50);
  }
  EXPECT_GT(made, 5);
}

/// A command whose panel is dead goes on, and whoever undoes or resumes waits for it.
TEST_F(RunTest, NothingComesLate) {
  Start(1);
  const std::string before = Tree(0);
  ASSERT_EQ(Words(Make()), "done: done");
  const std::string after = Tree(0);
  ASSERT_EQ(Words(fleet::UndoRun(*journal_, 1, {})), "undone: undone");
  for (const bool flock : {true, false}) {
    SCOPED_TRACE(flock);
    if (!flock) nodes_[0]->Exec("rm $(command -v flock); ! command -v flock");
    for (const bool resumed : {true, false}) {
      SCOPED_TRACE(resumed);
      SlowRename();
      const pid_t pid = fork();
      if (pid == 0) {
        fleet::Journal journal(pnl_db::Cache::Open("sqlite:/srv/panel/fleet.db"));
        fleet::Run run(&journal, targets_, {});
        run.Plan(Edits());
        run.Make();
        _exit(0);
      }
      AwaitSlow();
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      EXPECT_EQ(Tree(0) == before, false) << "it is not in the middle";
      // A node that crashes while a run is resumed has this, too.
      nodes_[0]->Exec("touch $(dirname /var/lib/brefir/runs/*/made)/make");
      const std::int64_t id = journal_->Runs()[0].id;
      EXPECT_EQ(
          Words(resumed ? fleet::ResumeRun(*journal_, id, {}) : fleet::UndoRun(*journal_, id, {})),
          resumed ? "done: done" : "undone: undone");
      EXPECT_EQ(Tree(0), resumed ? after : before);
      sleep(2);
      EXPECT_EQ(Tree(0), resumed ? after : before);
      fleet::UndoRun(*journal_, id, {});
    }
    // One that never ends is ended, with all that it has started.
    SlowRename("1000");
    fleet::Run run(journal_.get(), targets_, {});
    run.Plan(Edits());
    std::thread stuck([&] {
      pnl_host::Host host{pnl_rpc::SSH(*targets_[0].login)};
      EXPECT_NE(support::ErrorOf(
                    [&] { (void)fleet::MakeSteps(host, {.name = "9-stuck"}, run.Steps(0)); }),
                "");
    });
    AwaitSlow();
    pnl_host::Host host{pnl_rpc::SSH(*targets_[0].login)};
    const fleet::RunMark mark{.name = "9-stuck", .epoch = 2, .wait = 1, .take = true};
    for (const fleet::Verdict& verdict : fleet::UndoFromBooks(host, mark, run.Steps(0)).verdicts)
      EXPECT_EQ(verdict.result, fleet::StepResult::kAlready);
    stuck.join();
    EXPECT_EQ(Tree(0), before);
    EXPECT_EQ(nodes_[0]->Exec("pgrep sleep || true"), "");
  }
}

TEST_F(RunTest, LostConnectionsAreUndoneOrOwed) {
  Start(2);
  const std::string before = Trees();
  SlowRename();
  std::thread cut([this] {
    AwaitSlow();
    nodes_[0]->Fault("cut");
  });
  fleet::RunReport report = Make();
  cut.join();
  EXPECT_EQ(report.state, RunState::kUndone) << Words(report);
  EXPECT_EQ(report.nodes[0].state, NodeRunState::kUndone) << Words(report);
  EXPECT_NE(report.nodes[0].reason, "");
  EXPECT_EQ(Trees(), before);
  sleep(2);
  EXPECT_EQ(Trees(), before);
  // The next run that reaches a node pays what is owed to it.
  SlowRename();
  targets_[0].login->connect_timeout = 1;
  std::thread unplug([this] {
    AwaitSlow();
    nodes_[0]->Fault("unplug");
  });
  report = Make(Edits(), {}, {.node_deadline = std::chrono::seconds(4)});
  unplug.join();
  EXPECT_EQ(report.state, RunState::kPartly) << Words(report);
  EXPECT_EQ(report.nodes[0].state, NodeRunState::kOwed) << Words(report);
  EXPECT_NE(Tree(0), before);
  nodes_[0]->Fault("plug");
  targets_[0].login->connect_timeout = 10;
  std::int64_t paid = 0;
  fleet::Run run(journal_.get(), {targets_[0]},
                 {.watch = {.paid = [&](std::size_t, std::int64_t id) { paid = id; }}});
  run.Plan(std::vector<fleet::Edit>{});
  EXPECT_EQ(paid, report.id);
  EXPECT_EQ(run.Failed(), 0U);
  EXPECT_EQ(Trees(), before);
}

/// The books know nothing of what is secret: until the commit, and longer with keep_undo, the node does.
TEST_F(RunTest, SecretsAreUndoneByTheNode) {
  Start(1);
  const std::string before = Tree(0);
  const std::string pem = "-----BEGIN PRIVATE KEY-----\nhidden-key\n";
  const fleet::Edit edit{.look = [](fleet::Looks& looks) { looks.files.insert("/srv/t/file"); },
                         .make =
                             [](fleet::Draft& draft) {
                               draft.Write("/srv/t/file", "hidden-word\n", {.secret = true});
                             }};
  std::vector<fleet::Edit> edits = Edits(pem);
  edits.push_back(edit);
  std::size_t known = 0;
  for (const bool keep : {true, false}) {
    bool killed = true;
    for (int at = 1; killed; ++at) {
      SCOPED_TRACE(at);
      killed = Killed(at, [&](fleet::RunWatch watch, fleet::Journal& journal) {
        fleet::Run run(&journal, targets_, {.keep_undo = keep, .watch = std::move(watch)});
        run.Plan(edits);
        run.Make();
      });
      std::string text;
      for (const auto& file : std::filesystem::directory_iterator("/srv/panel"))
        text += pnl_file::Read(file.path());
      for (const char* hidden : {"hidden-word", "hidden-key", "hidden%2d", "size=12"})
        EXPECT_EQ(text.find(hidden), std::string::npos) << hidden;
      const std::vector<fleet::RunHead> runs = journal_->Runs();
      if (runs.size() == known) continue;
      known = runs.size();
      const fleet::RunHead run = runs[0];
      const bool forgotten =
          !keep && nodes_[0]->Exec("ls /var/lib/brefir/runs/*/made || true").empty();
      const std::string words = Words(fleet::UndoRun(*journal_, run.id, {}));
      if (run.committed == 0 || !forgotten) {
        EXPECT_EQ(words, "undone: undone");
        EXPECT_EQ(Tree(0), before);
        continue;
      }
      EXPECT_EQ(words,
                "partly: conflict('/srv/t/file': it is secret, and nobody knows what it was)");
      nodes_[0]->Exec(
          "echo one >/srv/t/file; echo one >/srv/t/dir/last; rm -rf /srv/t/made /srv/t/dir/last");
      journal_->WriteOff(run.id, targets_[0].name, "by hand");
    }
  }
}

TEST_F(RunTest, EditsOfOthersStay) {
  Start(1);
  const LabNode& node = *nodes_[0];
  const auto key = [](const std::string& name) { return "ssh-ed25519 AAAA" + name + " " + name; };
  std::vector<fleet::Edit> edits = Edits();
  edits.push_back(fleet::SetKeyEdit("/srv/t/conf", "k", "2"));
  edits.push_back(fleet::ParametersEdit({{"net.ipv4.ip_forward", "1"}}));
  edits.push_back(fleet::AuthorizedKeyEdit("bob", key("new"), true));
  node.Exec("echo 'bob:x:1234:1234::/home/bob:/bin/sh' >>/etc/passwd");
  for (const int at : {7, 1000}) {  // before the nodes are cleaned up, and after
    SCOPED_TRACE(at);
    node.Exec(
        "rm -rf /home/bob; mkdir /home/bob; chown 1234:1234 /home/bob; echo one >/srv/t/dir/last; "
        "printf 'a = 1\nk = 1\nz = 1\n' >/srv/t/conf; chmod 604 /srv/t/conf; "
        "echo '# mine' >/etc/sysctl.conf; sysctl -qw net.ipv4.ip_forward=0");
    Killed(at, [&](fleet::RunWatch watch, fleet::Journal& journal) {
      fleet::Run run(&journal, targets_, {.watch = std::move(watch)});
      run.Plan(edits);
      run.Make();
    });
    EXPECT_EQ(node.Exec("stat -c '%a %u' /home/bob/.ssh /home/bob/.ssh/authorized_keys; "
                        "sysctl -n net.ipv4.ip_forward; cat /etc/sysctl.conf"),
              "700 1234\n600 1234\n1\n# mine\nnet.ipv4.ip_forward = 1\n");
    node.Exec("sed -i 's/z = 1/z = 9/' /srv/t/conf; echo other >/srv/t/dir/last; echo '" +
              key("other") + "' >>/home/bob/.ssh/authorized_keys; echo '# too' >>/etc/sysctl.conf");
    const std::int64_t id = journal_->Runs()[0].id;
    EXPECT_EQ(
        Words(fleet::UndoRun(*journal_, id, {})),
        "partly: conflict('/srv/t/dir/last' was changed by somebody else meanwhile; it is left "
        "as it is)");
    node.Exec("echo two >/srv/t/dir/last; rm -r /home/bob/.ssh; echo '# 3' >>/etc/sysctl.conf");
    EXPECT_EQ(Words(fleet::UndoRun(*journal_, id, {})), "undone: undone");
    EXPECT_EQ(node.Exec("cat /srv/t/conf /srv/t/file /srv/t/dir/last /etc/sysctl.conf "
                        "/home/bob/.ssh/authorized_keys; sysctl -n net.ipv4.ip_forward; "
                        "ls -A /srv/t/made /home/bob/.ssh; stat -c %a /srv/t/conf"),
              "a = 1\nk = 1\nz = 9\none\none\n# mine\n# too\n# 3\n0\n604\n");
  }
  node.Exec("rm -rf /home/bob/.ssh; ln -s /root/.ssh /home/bob/.ssh");  // bob wants to be root
  EXPECT_EQ(
      Words(Make({edits.back()})),
      "undone: unchanged(the key of user 'bob' cannot be changed: a link leads to '/root/.ssh', "
      "which is somebody else's)");
}

TEST_F(RunTest, UndoingNeedsNoSpace) {
  nodes_.push_back(std::make_unique<LabNode>("debian12", support::LabOptions{.disk = "3m"}));
  nodes_[0]->Exec("mkdir -p /srv/t/dir; echo one >/srv/t/file");
  targets_.push_back({"n1", nodes_[0]->Login()});
  const std::string before = Tree(0);
  EXPECT_EQ(Words(Make()), "done: done");
  // What cannot be removed now is owed.
  nodes_[0]->Fault("stub rm 'case \"$*\" in */runs/*) exit 1;; esac; exec /bin/rm \"$@\"'");
  const std::string owed = Words(fleet::UndoRun(*journal_, 1, {}));
  EXPECT_TRUE(owed.starts_with("partly: owed(") && owed.ends_with(" cannot be removed)")) << owed;
  nodes_[0]->Fault("stub rm ''");
  EXPECT_EQ(Words(fleet::UndoRun(*journal_, 1, {})), "undone: undone");
  EXPECT_EQ(Tree(0), before);
  EXPECT_TRUE(Killed(7, [&](fleet::RunWatch watch, fleet::Journal& journal) {
    fleet::Run run(&journal, targets_, {.watch = std::move(watch)});
    run.Plan(Edits());
    run.Make();
  }));
  nodes_[0]->Fault("fill");
  EXPECT_NE(Tree(0), before);
  EXPECT_EQ(Words(fleet::UndoRun(*journal_, 2, {})), "undone: undone");
  EXPECT_EQ(Tree(0), before);
  EXPECT_EQ(Make().state, RunState::kUndone);
  EXPECT_EQ(Tree(0), before);
}

TEST_F(RunTest, OneRunAtATime) {
  Start(1);
  targets_.push_back(targets_[0]);
  targets_[1].name = "also";
  fleet::Run both(journal_.get(), targets_, {});
  both.Plan(Edits());
  ASSERT_TRUE(both.Failure(1));
  EXPECT_EQ(both.Failure(1)->type(), fleet::kRunBusy);
  EXPECT_EQ(both.Make().state, RunState::kUndone);
  EXPECT_TRUE(journal_->Runs().empty());
  fleet::Journal others(pnl_db::Cache::Open("sqlite:/srv/panel/other.db"));
  fleet::Run late(&others, {targets_[0]}, {});
  late.Plan(Edits());
  ASSERT_TRUE(Killed(8, [&](fleet::RunWatch watch, fleet::Journal& journal) {
    fleet::Run run(&journal, {targets_[0]}, {.watch = std::move(watch)});
    run.Plan(Edits());
    run.Make();
  }));
  const auto unfinished = journal_->Unfinished();
  ASSERT_EQ(unfinished.size(), 1U);
  const std::string halfway = Tree(0);
  EXPECT_NE(late.Make().reason.find("of another panel has begun there"), std::string::npos);
  EXPECT_EQ(Tree(0), halfway);
  targets_.erase(targets_.begin());  // under another name
  EXPECT_EQ(support::ErrorOf([&] { Make(Edits("three\n")); }, {"value"}), "run_busy 1 also");
  EXPECT_EQ(Words(fleet::ResumeRun(*journal_, unfinished[0].id, {})), "done: done");
  EXPECT_EQ(Words(Make(Edits("three\n"))), "done: done");
}

TEST_F(RunTest, ManyNodesAreAsBefore) {
  Start(40);
  const std::string before = Trees();
  nodes_[17]->Exec("mount -t tmpfs -o ro,mode=755 none /srv/t/dir");
  EXPECT_EQ(Make().state, RunState::kUndone);
  nodes_[17]->Exec("umount /srv/t/dir");
  EXPECT_EQ(Trees(), before);
}

}  // namespace
