// The player on a Linux terminal, run as a program without a sound device: the
// title with its hint, one line saying why nothing sounds, and Ctrl-C ending it
// like Enter.
#if !defined(_WIN32)
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace {

struct Finished {
    int status;
    std::string out, err;
};

std::string slurp(int fd) {
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, size_t(n));
    return s;
}

// Starts marigold with ALSA knowing no device; stop() then ends the title box.
Finished run_marigold(void (*stop)(pid_t child, int stdin_fd)) {
    char dir_pattern[] = "/tmp/tarn_marigold_XXXXXX";
    const std::string dir = mkdtemp(dir_pattern);
    const std::string conf = dir + "/empty_alsa.conf";
    std::ofstream(conf) << "\n";
    int in[2], out[2], err[2];
    EXPECT_EQ(pipe(in) | pipe(out) | pipe(err), 0);
    const pid_t child = fork();
    if (child == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
        setenv("ALSA_CONFIG_PATH", conf.c_str(), 1);
        const std::string path = std::string(TARN_BINARY_DIR) + "/shell/marigold";
        execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // The title is up once its last line has come.
    std::string shown;
    char c;
    while (shown.find("(press Enter to stop)\n") == std::string::npos && read(out[0], &c, 1) == 1) shown += c;
    stop(child, in[1]);
    close(in[1]);
    Finished f;
    f.out = shown + slurp(out[0]);
    f.err = slurp(err[0]);
    int status = 0;
    waitpid(child, &status, 0);
    f.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    close(out[0]);
    close(err[0]);
    std::filesystem::remove_all(dir);
    return f;
}

TEST(MarigoldTerminal, TitleHintAndMissingDevice) {
    const Finished f = run_marigold([](pid_t, int stdin_fd) { EXPECT_EQ(write(stdin_fd, "\n", 1), 1); });
    EXPECT_EQ(f.status, 1);
    EXPECT_EQ(f.out, "powered by Tarn/rj\n M a r i g o l d /  KVZ \n[ OK ]\n(press Enter to stop)\n");
    EXPECT_EQ(f.err.rfind("marigold: no sound device: cannot open ALSA's default device: ", 0), 0u) << f.err;
    EXPECT_EQ(std::count(f.err.begin(), f.err.end(), '\n'), 1) << f.err;
}

TEST(MarigoldTerminal, CtrlCEndsLikeEnter) {
    const Finished f = run_marigold([](pid_t child, int) { kill(child, SIGINT); });
    EXPECT_EQ(f.status, 1);
}

}  // namespace
#endif
