// scripts/setup on a machine of stand-ins: apt-get, dpkg-query, systemctl,
// id and cmake are small scripts that keep their state in files, so the
// set-up runs whole and nothing on this machine is installed or touched. The
// point: ser2net's service is stopped only when this run brought ser2net in
// and the machine had no such service before.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include "tests/support/files.h"

namespace fs = std::filesystem;

namespace {

void WriteScript(const fs::path& p, const std::string& body) {
  std::ofstream(p, std::ios::binary) << "#!/bin/sh\n" << body;
  fs::permissions(p, fs::perms::owner_all);
}

class SetupScript : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("veridial-setup-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "tree" / "scripts");
    fs::create_directories(dir_ / "bin");
    fs::copy_file(VERIDIAL_SOURCE_DIR "/scripts/setup", dir_ / "tree" / "scripts" / "setup");
    const std::string state = dir_.string();
    const fs::path bin = dir_ / "bin";
    WriteScript(bin / "dpkg-query",
                "for p; do :; done\n"
                "grep -qx \"$p\" " + state + "/installed && printf 'install ok installed'\nexit 0\n");
    WriteScript(bin / "apt-get",
                "echo \"apt-get $*\" >>" + state + "/log\n"
                "[ \"$1\" = install ] || exit 0\n"
                "for p; do case $p in -*|install) ;; *) echo \"$p\" >>" + state + "/installed ;; esac; done\n");
    // `systemctl show` answers from the file "unit" (none: no systemd).
    WriteScript(bin / "systemctl",
                "if [ \"$1\" = show ]; then [ -f " + state + "/unit ] || exit 1; cat " + state +
                    "/unit; exit 0; fi\n"
                "echo \"systemctl $*\" >>" + state + "/log\n");
    WriteScript(bin / "id", "echo 0\n");
    WriteScript(bin / "cmake", "echo \"cmake $*\" >>" + state + "/cmake.log\n");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the set-up with these packages installed and this answer of
  // systemd about ser2net.service ("" for no systemd); its log.
  std::string Run(const std::string& installed, const std::string& unit) {
    std::ofstream(dir_ / "installed") << installed;
    if (!unit.empty()) std::ofstream(dir_ / "unit") << unit << "\n";
    else fs::remove(dir_ / "unit");
    fs::remove(dir_ / "log");
    const std::string cmd = "PATH=" + (dir_ / "bin").string() + ":$PATH " +
                            (dir_ / "tree" / "scripts" / "setup").string() + " >" +
                            (dir_ / "out").string() + " 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << doortest::Read(dir_ / "out");
    return doortest::Read(dir_ / "log");
  }

  fs::path dir_;
};

TEST_F(SetupScript, StopsOnlyTheSer2netServiceItBroughtIn) {
  const std::string all =
      "cmake\ng++\nmake\nninja-build\npkg-config\nlibncurses-dev\nlibgtest-dev\nlibgmock-dev\n"
      "libbenchmark-dev\ntime\npython3\npython3-serial\nsocat\nman-db\ngroff-base\n";
  const struct {
    const char* name;
    std::string installed;  // besides `all`
    std::string unit;       // systemd's LoadState of ser2net.service
    bool stopped;
  } cases[] = {
      {"ser2net new to the machine", "tmux\n", "not-found", true},
      {"ser2net installed before, another package missing", "ser2net\n", "loaded", false},
      {"a ser2net service of the machine's own", "tmux\n", "loaded", false},
      {"a masked ser2net service", "tmux\n", "masked", false},
      {"no systemd to ask", "tmux\n", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string log = Run(all + c.installed, c.unit);
    // Something was installed in each case: the set-up got that far.
    EXPECT_NE(log.find("apt-get install"), std::string::npos) << log;
    const bool touched = log.find("systemctl") != std::string::npos;
    EXPECT_EQ(touched, c.stopped) << log;
    if (c.stopped) {
      EXPECT_NE(log.find("systemctl disable --now ser2net\n"), std::string::npos) << log;
    }
  }
  // Nothing missing: nothing installed, no service touched.
  const std::string log = Run(all + "tmux\nser2net\n", "not-found");
  EXPECT_EQ(log, "");
}

// The demo's set-up installs what the demo runs and nothing of the tests'
// (no socat, ser2net, man-db, tmux, GoogleTest), and builds the demo's two
// programs only, in a tree of their own.
TEST_F(SetupScript, DemoInstallsAndBuildsOnlyWhatTheDemoRuns) {
  const std::string cmd = "PATH=" + (dir_ / "bin").string() + ":$PATH " +
                          (dir_ / "tree" / "scripts" / "setup").string() + " --demo >" + (dir_ / "out").string() +
                          " 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << doortest::Read(dir_ / "out");
  EXPECT_EQ(doortest::Read(dir_ / "installed"), "cmake\ng++\nmake\nninja-build\npkg-config\nlibncurses-dev\npython3\n");
  const std::string cmake = doortest::Read(dir_ / "cmake.log");
  EXPECT_NE(cmake.find("-B build-demo "), std::string::npos) << cmake;
  EXPECT_NE(cmake.find("-DVERIDIAL_TESTS=OFF"), std::string::npos) << cmake;
  EXPECT_NE(cmake.find("cmake --build build-demo -j "), std::string::npos) << cmake;
  EXPECT_NE(cmake.find(" --target veridial vmodem\n"), std::string::npos) << cmake;
  EXPECT_EQ(cmake.find("-B build "), std::string::npos) << cmake;
}

}  // namespace
