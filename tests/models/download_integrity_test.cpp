// Downloads keep only what is whole: bodies must end where their length or the
// hub's size and checksum say, cached files are checked against what was
// recorded for them, interrupted downloads resume, failures say why, and a
// model folder serves only the repository it was made for.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "models/hub.h"
#include "models/hub_fixture.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kRepo = "Pellor/bge-small-en-v1.5";  // text catalogue row VOREL_TEXT_BGE_SMALL_EN_V1_5
constexpr const char* kModelFile = "onnx/model.onnx";

class DownloadIntegrity : public LoopbackHub {
protected:
    // Ensures the GGUF file owner/repo/m.gguf; returns its status.
    vorel_status_t ensure_gguf(const char* repo = "owner/repo", int offline = 0) {
        char* out = nullptr;
        const vorel_status_t status = vorel_ensure_gguf_model(repo, "m.gguf", nullptr, 0, offline, &out);
        vorel_free_string(out);
        return status;
    }
    std::string gguf_path(const char* folder = "models--owner-repo") const { return model_dir(folder) + "/m.gguf"; }

    size_t requests_for(const std::string& path) const {
        size_t n = 0;
        for (const auto& r : hub.requests()) n += r.path == path;
        return n;
    }
};

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// Rows 13 and 14: what the hub sends decides whether a body is kept. A model
// file (required) or tokenizer.json (optional) answered in each way.
TEST_F(DownloadIntegrity, OnlyBodiesOfKnownLengthAndMatchingChecksumAreKept) {
    const std::string model = body(400000), tokenizer = body(5000, 'k');
    const std::string model_sha = hubtest::sha256_hex(model);
    const std::string other_sha = hubtest::sha256_hex("other content");
    struct Case {
        const char* name;
        const char* file;
        std::function<void(hubtest::Behaviour&)> answer;
        const char* cause;  // nullptr: the ensure succeeds with the served bytes
    };
    const std::vector<Case> cases = {
        {"13: body cut without Content-Length", kModelFile,
         [](auto& b) {
             b.no_length = true;
             b.break_after = 1000;
         },
         "the hub sent no length"},
        {"13: whole body, but nothing tells where it ends", kModelFile, [](auto& b) { b.no_length = true; },
         "the hub sent no length"},
        {"13: chunked body cut before its last chunk", kModelFile,
         [](auto& b) {
             b.chunked = true;
             b.break_after = 1000;
         },
         "transfer closed"},
        {"13: X-Linked-Size larger than the body", kModelFile, [](auto& b) { b.linked_size = 400001; },
         "received 400000 bytes, the hub gives the size as 400001"},
        {"13: X-Linked-Etag of other content", kModelFile, [&](auto& b) { b.linked_etag = quoted(other_sha); },
         "differs from the hub's"},
        {"13: ETag (a hub LFS file's SHA-256) of other content", kModelFile,
         [&](auto& b) { b.etag = quoted(other_sha); }, "differs from the hub's"},
        {"13: no Content-Length, but X-Linked-Size and X-Linked-Etag match", kModelFile,
         [&](auto& b) {
             b.no_length = true;
             b.linked_size = 400000;
             b.linked_etag = quoted(model_sha);
         },
         nullptr},
        {"13: complete chunked body", kModelFile, [](auto& b) { b.chunked = true; }, nullptr},
        {"14: optional file, connection dropped", "tokenizer.json", [](auto& b) { b.break_after = 10; },
         "transfer closed with 4990 bytes remaining"},
        {"14: optional file, server error", "tokenizer.json", [](auto& b) { b.status = 500; }, "HTTP status 500"},
        {"14: optional file the hub does not have (404)", "tokenizer.json", [](auto& b) { b.status = 404; },
         nullptr},
    };
    hub.add_file(kRepo, kModelFile, model);
    hub.add_file(kRepo, "tokenizer.json", tokenizer);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hubtest::Behaviour plain, shaped;
        c.answer(shaped);
        hub.set_behaviour(kRepo, kModelFile, std::string(c.file) == kModelFile ? shaped : plain);
        hub.set_behaviour(kRepo, "tokenizer.json", std::string(c.file) == "tokenizer.json" ? shaped : plain);

        hubtest::TempDir fresh;
        char* dir = nullptr;
        const vorel_status_t status = vorel_ensure_text_model(VOREL_TEXT_BGE_SMALL_EN_V1_5, fresh.path().c_str(), 0,
                                                              0, &dir);
        vorel_free_string(dir);
        const std::string kept = fresh.path() + "/models--Pellor-bge-small-en-v1.5/" + c.file;
        if (c.cause == nullptr) {
            ASSERT_EQ(status, VOREL_OK) << error();
            if (shaped.status != 404) {
                EXPECT_EQ(hubtest::read_file(kept), std::string(c.file) == kModelFile ? model : tokenizer);
            }
            continue;
        }
        EXPECT_EQ(status, VOREL_ERR_DOWNLOAD);
        EXPECT_THAT(error(), StartsWith(std::string("Failed to download: ") + kRepo + "/" + c.file + ": "));
        EXPECT_THAT(error(), HasSubstr(c.cause));
        EXPECT_FALSE(fs::exists(kept));
    }
}

// Runs body in a child process with its own mount namespace (root, or an
// unprivileged user namespace), so that it can mount a small or read-only
// file system; returns what the child wrote, or "SKIP" without namespaces.
std::string in_private_mounts(const std::function<std::string()>& body) {
    int out[2];
    if (::pipe(out) != 0) return "pipe failed";
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(out[0]);
        std::string result = "SKIP";
        bool isolated = ::unshare(CLONE_NEWNS) == 0;
        if (!isolated && ::unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0) {
            hubtest::write_file("/proc/self/setgroups", "deny");
            hubtest::write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
            hubtest::write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
            isolated = true;
        }
        if (isolated && ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) result = body();
        (void)!::write(out[1], result.data(), result.size());
        ::_exit(0);
    }
    ::close(out[1]);
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    ::close(out[0]);
    ::waitpid(child, nullptr, 0);
    return text;
}

// Row 15: every failure names its cause, not only the file.
TEST_F(DownloadIntegrity, FailuresNameTheSystemCause) {
    hub.add_file("owner/repo", "m.gguf", body(400000));
    const std::string mount_point = cache.path() + "/mnt";
    fs::create_directories(mount_point);
    hubtest::write_file(cache.path() + "/plain-file", "x");
    const struct {
        const char* name;
        const char* mount_options;  // nullptr: no mount
        unsigned long mount_flags;
        std::string cache_dir;
        const char* cause;
    } cases[] = {
        {"cache path below a regular file", nullptr, 0, cache.path() + "/plain-file/cache", "Not a directory"},
        {"disk full", "size=64k", 0, mount_point + "/cache", "No space left on device"},
        {"read-only cache", "size=64k", MS_RDONLY, mount_point + "/cache", "Read-only file system"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string result = in_private_mounts([&] {
            if (c.mount_options != nullptr &&
                ::mount("tmpfs", mount_point.c_str(), "tmpfs", c.mount_flags, c.mount_options) != 0) {
                return std::string("SKIP");
            }
            char* out = nullptr;
            const vorel_status_t status =
                vorel_ensure_gguf_model("owner/repo", "m.gguf", c.cache_dir.c_str(), 0, 0, &out);
            const bool left = fs::exists(c.cache_dir + "/models--owner-repo/m.gguf");
            return std::to_string(status) + (left ? " kept " : " none ") + vorel_last_error();
        });
        if (result == "SKIP") {
            std::printf("  (%s: no mount namespace here, not run)\n", c.name);
            continue;
        }
        EXPECT_THAT(result, StartsWith(std::to_string(VOREL_ERR_DOWNLOAD) +
                                       " none Failed to download GGUF model: owner/repo/m.gguf: "));
        EXPECT_THAT(result, HasSubstr(c.cause));
    }
}

// Row 13: a cached file that fails what was recorded for it is fetched again.
TEST_F(DownloadIntegrity, CachedFilesThatFailTheirRecordAreFetchedAgain) {
    const std::string model = body(300000);
    const std::string path = gguf_path();
    const std::string record = model_dir("models--owner-repo") + "/.vorel/m.gguf.meta";
    struct Case {
        const char* name;
        bool hub_checksum;  // the hub sends X-Linked-Etag
        std::function<void()> tamper;
        bool fetched_again;
    };
    const std::vector<Case> cases = {
        {"cut short", false, [&] { fs::resize_file(path, 1000); }, true},
        {"same size, other bytes, checksum on record", true,
         [&] { hubtest::write_file(path, std::string(model.size(), 'z')); }, true},
        {"rewritten with the same bytes (new mtime), checksum on record", true,
         [&] { hubtest::write_file(path, model); }, false},
        {"same size, other bytes, no checksum known: only the size is checked", false,
         [&] { hubtest::write_file(path, std::string(model.size(), 'z')); }, false},
        {"record does not parse", false, [&] { hubtest::write_file(record, "{"); }, true},
    };
    hub.add_file("owner/repo", "m.gguf", model);
    const std::string served = "/owner/repo/resolve/main/m.gguf";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(model_dir("models--owner-repo"));
        hubtest::Behaviour answer;
        if (c.hub_checksum) answer.linked_etag = quoted(hubtest::sha256_hex(model));
        hub.set_behaviour("owner/repo", "m.gguf", answer);
        ASSERT_EQ(ensure_gguf(), VOREL_OK) << error();
        const size_t before = requests_for(served);
        c.tamper();
        const std::string tampered = hubtest::read_file(path);

        EXPECT_EQ(ensure_gguf(), VOREL_OK) << error();
        EXPECT_EQ(requests_for(served) - before, c.fetched_again ? 1u : 0u);
        EXPECT_EQ(hubtest::read_file(path), c.fetched_again ? model : tampered);
        if (!c.fetched_again) continue;

        // Offline, the same damage is reported instead of trusted.
        c.tamper();
        EXPECT_EQ(ensure_gguf("owner/repo", 1), VOREL_ERR_DOWNLOAD);
        EXPECT_EQ(error(), "GGUF model in cache does not match its download record (offline mode): " + path);
    }
}

// Row 16: a download cut at N bytes, by the connection or by the death of its
// process, continues from N with a Range request.
TEST_F(DownloadIntegrity, InterruptedDownloadsResume) {
    const std::string old_model = body(1 << 20, 'a'), new_model = body(1 << 20, 'n');
    const std::string served = "/owner/repo/resolve/main/m.gguf";
    const std::string part = model_dir("models--owner-repo") + "/.vorel/m.gguf.part";
    struct Case {
        const char* name;
        bool kill_process;      // else the hub drops the connection after 300000 bytes
        bool hub_ignores_range;
        bool file_changes;      // the hub serves new content (another checksum) on the second request
        std::vector<std::string> ranges_after;  // Range headers of the requests after the cut ("*": any "bytes=N-")
    };
    const std::vector<Case> cases = {
        {"connection dropped, hub honours Range", false, false, false, {"bytes=300000-"}},
        {"connection dropped, hub ignores Range", false, true, false, {"bytes=300000-"}},
        {"connection dropped, file changed on the hub", false, false, true, {"bytes=300000-", ""}},
        {"process killed mid-download", true, false, false, {"*"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(model_dir("models--owner-repo"));
        hub.add_file("owner/repo", "m.gguf", old_model);
        hubtest::Behaviour first;
        first.linked_etag = quoted(hubtest::sha256_hex(old_model));
        if (c.kill_process) {
            first.pace_ms = 100;  // 16 pieces of 64 KiB: long enough to kill it midway
        } else {
            first.break_after = 300000;
        }
        hub.set_behaviour("owner/repo", "m.gguf", first);

        if (c.kill_process) {
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) ::_exit(ensure_gguf() == VOREL_OK ? 0 : 1);
            std::error_code ec;
            for (int i = 0; i < 200 && !(fs::exists(part, ec) && fs::file_size(part, ec) >= 65536); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        } else {
            EXPECT_EQ(ensure_gguf(), VOREL_ERR_DOWNLOAD);
        }
        ASSERT_TRUE(fs::exists(part));
        const size_t cut_requests = hub.requests().size();

        hubtest::Behaviour second;
        second.no_range = c.hub_ignores_range;
        if (c.file_changes) hub.add_file("owner/repo", "m.gguf", new_model);
        second.linked_etag = quoted(hubtest::sha256_hex(c.file_changes ? new_model : old_model));
        hub.set_behaviour("owner/repo", "m.gguf", second);
        ASSERT_EQ(ensure_gguf(), VOREL_OK) << error();
        EXPECT_TRUE(hubtest::read_file(gguf_path()) == (c.file_changes ? new_model : old_model));
        EXPECT_FALSE(fs::exists(part));

        const std::vector<hubtest::Request> all = hub.requests();
        std::vector<std::string> ranges;
        for (size_t i = cut_requests; i < all.size(); ++i) {
            const bool resumed_midway = all[i].range.rfind("bytes=", 0) == 0 && all[i].range != "bytes=0-";
            ranges.push_back(c.ranges_after[0] == "*" && resumed_midway ? "*" : all[i].range);
        }
        EXPECT_EQ(ranges, c.ranges_after);
    }
}

// Row 16: private temporary files of processes that are gone, or untouched
// for a day, and parts of cut downloads untouched for a day, are removed when
// their directory is next written.
TEST_F(DownloadIntegrity, TemporaryFilesOfDeadProcessesAreSwept) {
    const pid_t dead = ::fork();
    ASSERT_GE(dead, 0);
    if (dead == 0) ::_exit(0);
    ::waitpid(dead, nullptr, 0);
    const std::string me = std::to_string(::getpid()), gone = std::to_string(dead);

    const std::string dir = model_dir("models--owner-repo");
    const struct {
        std::string name;
        bool old;  // last written two days ago
        bool swept;
    } files[] = {
        {"m.gguf.tmp." + gone + ".0", false, true},
        {"other.bin.tmp." + gone + ".12", false, true},
        {"m.gguf.tmp." + me + ".3", true, true},
        {"m.gguf.tmp." + me + ".4", false, false},  // a live process's file
        {"notes.tmp", true, false},                  // not a temporary name of the library
        {"m.gguf.tmp.x.1", true, false},
        {".vorel/gone.bin.part", true, true},        // a cut download nobody resumed for a day
        {".vorel/other.bin.part", false, false},     // resumable
    };
    for (const auto& f : files) {
        hubtest::write_file(dir + "/" + f.name, "half");
        if (f.old) {
            const timespec two_days_ago[2] = {{::time(nullptr) - 2 * 86400, 0}, {::time(nullptr) - 2 * 86400, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, (dir + "/" + f.name).c_str(), two_days_ago, 0), 0);
        }
    }
    hub.add_file("owner/repo", "m.gguf", "model");
    ASSERT_EQ(ensure_gguf(), VOREL_OK) << error();
    for (const auto& f : files) EXPECT_EQ(fs::exists(dir + "/" + f.name), !f.swept) << f.name;
}

// Row 18: "team/model-x" and "team-model/x" map to one folder; the folder
// records its repository and refuses the other one.
TEST_F(DownloadIntegrity, FoldersOfCollidingRepositoriesAreNotShared) {
    hub.add_file("team/model-x", "m.gguf", "x of team");
    hub.add_file("team-model/x", "m.gguf", "x of team-model");
    const std::string folder = model_dir("models--team-model-x");
    ASSERT_EQ(ensure_gguf("team/model-x"), VOREL_OK) << error();
    EXPECT_EQ(hubtest::read_file(folder + "/.vorel/repository"), "team/model-x\n");

    const std::string refusal = "Model cache folder " + folder +
                                " holds repository \"team/model-x\", not \"team-model/x\" (their folder names "
                                "coincide); use another cache directory";
    for (int offline : {0, 1}) {
        SCOPED_TRACE(offline);
        EXPECT_EQ(ensure_gguf("team-model/x", offline), VOREL_ERR_DOWNLOAD);
        EXPECT_EQ(error(), refusal);
    }
    EXPECT_EQ(requests_for("/team-model/x/resolve/main/m.gguf"), 0u);
    EXPECT_EQ(hubtest::read_file(folder + "/m.gguf"), "x of team");
    EXPECT_EQ(ensure_gguf("team/model-x"), VOREL_OK) << error();

    // A folder cached before records existed is claimed by its next user.
    const std::string legacy = model_dir("models--owner-repo");
    hubtest::write_file(legacy + "/m.gguf", "cached earlier");
    ASSERT_EQ(ensure_gguf("owner/repo", 1), VOREL_OK) << error();
    EXPECT_EQ(hubtest::read_file(legacy + "/.vorel/repository"), "owner/repo\n");
    EXPECT_EQ(hubtest::read_file(legacy + "/m.gguf"), "cached earlier");
}

}  // namespace
