// Content de-duplication when copies of the same content finish at the same moment: one copy
// claims the digest and saves, the others wait for that save and are duplicates, or save
// themselves when it failed.

#include "engine/archive/content_set.h"
#include "engine/base/thread_pool.h"
#include "engine/transfer/file_downloader.h"
#include "engine/transfer/file_downloader_digest.h"
#include "engine/transfer/image_support.h"
#include "tests/engine/posts_test_support.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QCryptographicHash>
#include <QDir>
#include <QImage>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

using namespace posts_test;
using download_test::file_headers;
using download_test::read_file;

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

QString md5_hex(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}

// Holds every caller until `count` have arrived (or the time is up, so that a copy that never
// comes makes the test fail instead of hang).
class Barrier {
  public:
    explicit Barrier(int count) : count_(count) {}

    void arrive_and_wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (++arrived_ >= count_) {
            all_.notify_all();
            return;
        }
        if (!all_.wait_for(lock, seconds(120), [this] { return arrived_ >= count_; })) {
            timed_out_ = true;
        }
    }
    int arrived() {
        std::lock_guard<std::mutex> lock(mutex_);
        return arrived_;
    }
    bool timed_out() {
        std::lock_guard<std::mutex> lock(mutex_);
        return timed_out_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable all_;
    const int count_;
    int arrived_ = 0;
    bool timed_out_ = false;
};

// A gate the test opens once.
class Gate {
  public:
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        opened_.notify_all();
    }
    bool wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        return opened_.wait_for(lock, seconds(120), [this] { return open_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

// Installs the hook at the digest test for the life of the object.
class DigestTestHook {
  public:
    explicit DigestTestHook(std::function<void(const QString&)> hook) {
        set_digest_test_hook_for_tests(std::move(hook));
    }
    ~DigestTestHook() { set_digest_test_hook_for_tests({}); }
    DigestTestHook(const DigestTestHook&) = delete;
    DigestTestHook& operator=(const DigestTestHook&) = delete;
};

// A smooth picture with a little noise: large as PNG, much smaller as lossy WebP.
QByteArray photo_like_png(int width, int height) {
    QImage image(width, height, QImage::Format_RGB888);
    quint32 state = 4242;
    for (int y = 0; y < height; ++y) {
        uchar* line = image.scanLine(y);
        for (int x = 0; x < width; ++x) {
            state = state * 1664525u + 1013904223u;
            const int noise = static_cast<int>(state >> 28);
            line[3 * x] = static_cast<uchar>((x * 255 / width + noise) & 0xFF);
            line[3 * x + 1] = static_cast<uchar>((y * 255 / height + noise) & 0xFF);
            line[3 * x + 2] = static_cast<uchar>(((x + y) / 4 + noise) & 0xFF);
        }
    }
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return png;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Claims on their own
// ---------------------------------------------------------------------------------------------

// One claim at a time per digest; its end decides what the next test of the digest says.
TEST(DigestClaimConcurrency, ClaimBusySavedAndReleased) {
    const SharedTextSet set = make_shared_text_set();
    const SharedMutex lock = make_shared_mutex();
    auto test = [&](const QString& digest, DigestClaim* claim) {
        std::unique_lock<std::mutex> held(*lock);
        return test_and_claim_digest(set, lock, held, digest, claim);
    };

    DigestClaim first;
    DigestClaim second;
    ASSERT_EQ(test("aa", &first), DigestTest::claimed);
    EXPECT_TRUE(first.held());
    EXPECT_EQ(test("aa", &second), DigestTest::busy);
    EXPECT_FALSE(second.held());
    EXPECT_EQ(test("bb", &second), DigestTest::claimed);  // another digest is free
    second.release();
    EXPECT_FALSE(second.held());

    first.release();  // the save failed: the next copy claims it
    EXPECT_TRUE(set->isEmpty());
    ASSERT_EQ(test("aa", &second), DigestTest::claimed);
    second.mark_saved();
    EXPECT_EQ(*set, QSet<QString>{"aa"});
    DigestClaim third;
    EXPECT_EQ(test("aa", &third), DigestTest::saved);
    EXPECT_FALSE(third.held());

    // A claim that goes out of scope (an early return, an exception) is released.
    {
        DigestClaim dropped;
        ASSERT_EQ(test("cc", &dropped), DigestTest::claimed);
    }
    EXPECT_EQ(test("cc", &third), DigestTest::claimed);
    // A moved claim is ended once, by its new holder.
    DigestClaim moved(std::move(third));
    EXPECT_FALSE(third.held());  // NOLINT(bugprone-use-after-move): checking the move itself
    third.release();
    EXPECT_EQ(test("cc", &first), DigestTest::busy);
    moved.mark_saved();
    EXPECT_EQ(*set, (QSet<QString>{"aa", "cc"}));

    // Claims belong to their lock: a run with a lock of its own does not see them.
    const SharedTextSet other_set = make_shared_text_set();
    const SharedMutex other_lock = make_shared_mutex();
    DigestClaim here;
    DigestClaim there;
    ASSERT_EQ(test("dd", &here), DigestTest::claimed);
    std::unique_lock<std::mutex> held(*other_lock);
    EXPECT_EQ(test_and_claim_digest(other_set, other_lock, held, "dd", &there),
              DigestTest::claimed);
    held.unlock();
}

// A copy waiting on a save wakes when it ends, whichever way.
TEST(DigestClaimConcurrency, WaitersWakeWhenTheSaveEnds) {
    for (const bool saved : {true, false}) {
        const SharedTextSet set = make_shared_text_set();
        const SharedMutex lock = make_shared_mutex();
        DigestClaim owner;
        {
            std::unique_lock<std::mutex> held(*lock);
            ASSERT_EQ(test_and_claim_digest(set, lock, held, "ee", &owner), DigestTest::claimed);
        }
        std::atomic<bool> waiting{false};
        DigestTest after = DigestTest::busy;
        DigestClaim waiter_claim;
        std::thread waiter([&] {
            std::unique_lock<std::mutex> held(*lock);
            waiting = true;
            DigestTest test;
            // Waits far longer than the test allows: only the end of the save wakes it in time.
            while ((test = test_and_claim_digest(set, lock, held, "ee", &waiter_claim)) ==
                   DigestTest::busy) {
                wait_for_digest_save(lock, held, "ee", seconds(300));
            }
            after = test;
        });
        while (!waiting) {
            std::this_thread::yield();
        }
        const auto ended = std::chrono::steady_clock::now();
        if (saved) {
            owner.mark_saved();
        } else {
            owner.release();
        }
        waiter.join();
        EXPECT_LT(std::chrono::steady_clock::now() - ended, seconds(60));
        EXPECT_EQ(after, saved ? DigestTest::saved : DigestTest::claimed) << saved;
        EXPECT_EQ(waiter_claim.held(), !saved);
    }
}

// The reset of the saved digests: the set is emptied, a save still under way no longer puts
// its digest back, and a copy waiting on it is woken and may save itself.
TEST(DigestClaimConcurrency, ResetForgetsSavesUnderWay) {
    const SharedTextSet set = make_shared_text_set();
    const SharedMutex lock = make_shared_mutex();
    set->insert("saved-before");
    DigestClaim late;
    {
        std::unique_lock<std::mutex> held(*lock);
        ASSERT_EQ(test_and_claim_digest(set, lock, held, "ff", &late), DigestTest::claimed);
    }
    std::atomic<bool> waiting{false};
    DigestTest after = DigestTest::busy;
    DigestClaim next;
    std::thread waiter([&] {
        std::unique_lock<std::mutex> held(*lock);
        waiting = true;
        DigestTest test;
        while ((test = test_and_claim_digest(set, lock, held, "ff", &next)) == DigestTest::busy) {
            wait_for_digest_save(lock, held, "ff", seconds(300));
        }
        after = test;
    });
    while (!waiting) {
        std::this_thread::yield();
    }
    EXPECT_EQ(forget_saved_digests(set, lock), 1);
    waiter.join();
    EXPECT_EQ(after, DigestTest::claimed);
    EXPECT_TRUE(set->isEmpty());

    late.mark_saved();  // the save from before the reset ends after it
    EXPECT_TRUE(set->isEmpty());
    DigestClaim probe;
    {
        std::unique_lock<std::mutex> held(*lock);
        EXPECT_EQ(test_and_claim_digest(set, lock, held, "ff", &probe), DigestTest::busy);
    }
    next.mark_saved();  // the claim taken after the reset is a save of this run
    EXPECT_EQ(*set, QSet<QString>{"ff"});
    EXPECT_EQ(forget_saved_digests(set, lock), 1);
    EXPECT_EQ(forget_saved_digests(set, lock), 0);
}

// Many copies of each of many contents at once, the first save of each failing: every content
// ends up saved exactly once, by the second copy that claimed it, and the rest are duplicates.
TEST(DigestClaimConcurrency, ManyCopiesOneSavePerContent) {
    constexpr int kThreads = 12;
    constexpr int kContents = 40;
    const SharedTextSet set = make_shared_text_set();
    const SharedMutex lock = make_shared_mutex();
    std::vector<std::atomic<int>> claims(kContents);
    std::vector<std::atomic<int>> saves(kContents);
    std::vector<std::atomic<int>> duplicates(kContents);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            ++ready;
            while (ready.load() < kThreads) {
                std::this_thread::yield();
            }
            for (int c = 0; c < kContents; ++c) {
                const QString digest = QString::number(c);
                DigestClaim claim;
                std::unique_lock<std::mutex> held(*lock);
                DigestTest test;
                while ((test = test_and_claim_digest(set, lock, held, digest, &claim)) ==
                       DigestTest::busy) {
                    wait_for_digest_save(lock, held, digest, milliseconds(100));
                }
                held.unlock();
                if (test == DigestTest::saved) {
                    ++duplicates[c];
                    continue;
                }
                std::this_thread::yield();  // the "write"
                if (claims[c]++ == 0) {
                    continue;  // the first save of every content fails: the claim is released
                }
                ++saves[c];
                claim.mark_saved();
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int c = 0; c < kContents; ++c) {
        EXPECT_EQ(claims[c].load(), 2) << c;
        EXPECT_EQ(saves[c].load(), 1) << c;
        EXPECT_EQ(duplicates[c].load(), kThreads - 2) << c;
    }
    EXPECT_EQ(set->size(), kContents);
}

// ---------------------------------------------------------------------------------------------
// Whole downloads
// ---------------------------------------------------------------------------------------------

class ContentDedupConcurrency : public PostsFixture {
  protected:
    void TearDown() override {
        set_digest_test_hook_for_tests({});
        PostsFixture::TearDown();
    }

    // The cases of a table share the fixture: each counts only the lines sent since it began.
    void begin_case() { first_line_ = lines().size(); }
    int count_in_case(const QString& text) {
        int n = 0;
        for (const QString& line : lines().mid(first_line_)) {
            n += line.contains(text) ? 1 : 0;
        }
        return n;
    }
    // Waits until a log line containing the text has been sent in this case.
    bool wait_for_line(const QString& text) {
        const auto deadline = std::chrono::steady_clock::now() + seconds(120);
        while (std::chrono::steady_clock::now() < deadline) {
            if (count_in_case(text) > 0) {
                return true;
            }
            std::this_thread::sleep_for(milliseconds(10));
        }
        return false;
    }
    void end_case() {
        hashes_->clear();
        names_->clear();
    }

  private:
    int first_line_ = 0;
};

// Copies of one content that finish together, held at the digest test until all have arrived:
// in one post's file pool and in several posts at once, with and without compression, as
// single streams and as multi-part downloads. Exactly one file reaches the disk.
TEST_F(ContentDedupConcurrency, CopiesFinishingTogetherAreSavedOnce) {
    struct Case {
        const char* name;
        int posts;           // posts processed at once, on threads of their own
        int files_per_post;  // copies in each post, fetched on the post's file pool
        bool compress;
        bool multipart;
    };
    const Case cases[] = {
        {"one post's file pool", 1, 8, false, false},
        {"one post's file pool, compressed", 1, 6, true, false},
        {"across posts", 8, 1, false, false},
        {"across posts, two copies each, compressed", 4, 2, true, false},
        {"across posts, multi-part", 3, 1, false, true},
    };
    const QByteArray small = sample_bytes(static_cast<int>(3 * download_test::kMiB), 7);
    const QByteArray image = photo_like_png(1400, 1100);
    ASSERT_GT(image.size(), IMAGE_COMPRESSION_THRESHOLD);
    const QByteArray large = sample_bytes(static_cast<int>(MIN_SIZE_FOR_MULTIPART_DOWNLOAD) + 3, 9);
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.compress && !image_compression_available()) {
            continue;  // built without the WebP library
        }
        ++round;
        begin_case();
        const QByteArray& bytes = c.multipart ? large : c.compress ? image : small;
        const QString ext = c.compress ? QStringLiteral(".png") : QStringLiteral(".bin");
        const QString download_root = QDir(root()).filePath(QStringLiteral("round%1").arg(round));
        const int copies = c.posts * c.files_per_post;

        std::vector<QJsonObject> posts;
        for (int p = 0; p < c.posts; ++p) {
            PostJson post(QString::number(1000 * round + p));
            post.title(QStringLiteral("Post %1").arg(p));
            for (int f = 0; f < c.files_per_post; ++f) {
                const QString name = QStringLiteral("copy_%1_%2%3").arg(p).arg(f).arg(ext);
                const QString path = QStringLiteral("/dup%1/%2/%3").arg(round).arg(p).arg(name);
                server_.add_file(QStringLiteral("/data") + path, bytes);
                if (f == 0) {
                    post.file(name, path);
                } else {
                    post.attachment(name, path);
                }
            }
            posts.push_back(post);
        }

        auto barrier = std::make_shared<Barrier>(copies);
        DigestTestHook hook([barrier](const QString&) { barrier->arrive_and_wait(); });
        std::vector<WorkerResult> results(static_cast<size_t>(c.posts));
        {
            ThreadPool pool(c.posts, QStringLiteral("PostWorker_"));
            std::vector<Future<void>> done;
            for (int p = 0; p < c.posts; ++p) {
                WorkerOptions o =
                    post_options(posts[static_cast<size_t>(p)], [&](WorkerOptionsDraft& w) {
                        w.settings.output_dir = download_root;
                        w.settings.compress_images = c.compress;
                        w.settings.allow_multipart_download = c.multipart;
                        w.settings.num_file_threads = c.multipart ? 3 : c.files_per_post;
                    });
                done.push_back(pool.submit([&results, o, p] {
                    PostProcessorWorker worker(o);
                    results[static_cast<size_t>(p)] = worker.process();
                }));
            }
            for (Future<void>& future : done) {
                future.result();
            }
            pool.shutdown(true);
        }
        EXPECT_EQ(barrier->arrived(), copies);
        EXPECT_FALSE(barrier->timed_out());

        int downloaded = 0;
        int skipped = 0;
        for (const WorkerResult& result : results) {
            downloaded += result.downloaded;
            skipped += result.skipped;
        }
        EXPECT_EQ(downloaded, 1);
        EXPECT_EQ(skipped, copies - 1);
        const QStringList on_disk = files_below(download_root);
        EXPECT_EQ(on_disk.size(), 1) << on_disk.join(", ").toStdString();
        const QByteArray saved = read_file(QDir(download_root).filePath(on_disk.value(0)));
        if (c.compress) {
            EXPECT_TRUE(on_disk.value(0).endsWith(".webp")) << on_disk.value(0).toStdString();
            EXPECT_TRUE(saved.startsWith("RIFF") && saved.mid(8, 4) == "WEBP");
        } else {
            EXPECT_EQ(saved, bytes);
        }
        EXPECT_EQ(count_in_case(QStringLiteral("   -> Skip Saving Duplicate (Hash Match): "
                                               "'copy_")),
                  copies - 1);
        EXPECT_EQ(count_in_case(QStringLiteral("✅ Saved: ")), 1);
        if (c.compress) {
            EXPECT_EQ(count_in_case(QStringLiteral("   Compressing 'copy_")), 1);
        }
        if (c.multipart) {
            EXPECT_EQ(count_in_case(QStringLiteral("Initializing Multi-part Download")), copies);
        }
        EXPECT_TRUE(hashes_->contains(md5_hex(bytes)));
        EXPECT_EQ(names_->size(), copies);  // every copy's name, saved or duplicate
        end_case();
    }
}

// One copy claims the digest and is held before its write while a second copy, finished
// meanwhile, waits on it: the second copy's outcome follows the first one's.
TEST_F(ContentDedupConcurrency, CopyWaitingOnASaveFollowsItsOutcome) {
    struct Case {
        const char* name;
        bool first_save_fails;   // the first copy's name is taken by a folder: it cannot be written
        bool skip_waiting_copy;  // the second copy's skip flag is set while it waits
    };
    const Case cases[] = {
        {"first save fails: the waiting copy saves itself", true, false},
        {"first save succeeds: the waiting copy is a duplicate", false, false},
        {"the waiting copy is skipped, the first save goes on", false, true},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++round;
        begin_case();
        const QByteArray bytes = sample_bytes(5000, 50 + round);
        const QString run = QStringLiteral("r%1").arg(round);
        server_.add_file("/data/" + run + "/a.jpg", bytes);
        server_.add_file("/data/" + run + "/b.jpg", bytes);
        const QString folder_a = folder(run + "/A");
        const QString folder_b = folder(run + "/B");

        // Each copy has its own pause and skip flags so the test can hold one at a time.
        const EventFlagPtr pause_a = std::make_shared<EventFlag>();
        const EventFlagPtr pause_b = std::make_shared<EventFlag>();
        const EventFlagPtr skip_b = std::make_shared<EventFlag>();
        auto date_style = [](const EventFlagPtr& pause) {
            return [pause](WorkerOptionsDraft& o) {
                o.run.pause_event = pause;
                o.settings.manga_mode_active = true;
                o.settings.manga_filename_style = MangaFilenameStyle::DateBased;
            };
        };
        PostProcessorWorker worker_a(options(date_style(pause_a)));
        PostProcessorWorker worker_b(options(date_style(pause_b)));

        Gate b_arrived;
        Gate let_b_test;
        DigestTestHook hook([&](const QString& api_name) {
            if (api_name == "a.jpg") {
                pause_a->set();  // a claims, then holds at its next pause point, before the write
            } else {
                b_arrived.open();
                let_b_test.wait();
            }
        });
        FileResult result_a;
        FileResult result_b;
        std::thread thread_a([&] {
            result_a = worker_a._download_single_file(entry("/data/" + run + "/a.jpg", "a.jpg"),
                                                      folder_a, file_headers(), "1", nullptr, "", 0,
                                                      1, std::make_shared<CounterCell>(1));
        });
        std::thread thread_b([&] {
            result_b = worker_b._download_single_file(entry("/data/" + run + "/b.jpg", "b.jpg"),
                                                      folder_b, file_headers(), "2", skip_b, "", 0,
                                                      1, std::make_shared<CounterCell>(1));
        });
        // a holds the claim while paused before its write.
        const bool a_holds = wait_for_line("   File saving for '001.jpg' paused...");
        EXPECT_TRUE(a_holds);
        if (c.first_save_fails) {
            // The name is chosen; a plain file in place of a's folder makes its write fail.
            ASSERT_TRUE(QDir(folder_a).removeRecursively());
            QFile blocker(folder_a);
            ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
        }
        // b, finished too, finds the claim and waits on it; a pause there shows it is waiting.
        EXPECT_TRUE(b_arrived.wait());
        pause_b->set();
        let_b_test.open();
        const bool b_waits = wait_for_line("   Post-download hash check for 'b.jpg' paused...");
        EXPECT_TRUE(b_waits);
        if (c.skip_waiting_copy) {
            skip_b->set();
        }
        pause_b->clear();
        if (c.skip_waiting_copy) {
            thread_b.join();  // b gives up without waiting for a
        }
        pause_a->clear();
        thread_a.join();
        if (!c.skip_waiting_copy) {
            thread_b.join();
        }

        const QString digest = md5_hex(bytes);
        if (c.first_save_fails) {
            EXPECT_EQ(result_a.downloaded, 0);
            EXPECT_EQ(result_a.name, "");
            EXPECT_EQ(count_in_case("❌ Save Fail for '001.jpg': "), 1);
            EXPECT_EQ(result_b.downloaded, 1);
            EXPECT_EQ(result_b.status, FILE_DOWNLOAD_STATUS_SUCCESS);
            EXPECT_EQ(result_b.name, "001.jpg");
            EXPECT_EQ(read_file(folder_b + "/001.jpg"), bytes);
            EXPECT_EQ(files_below(folder(run)), (QStringList{"A", "B/001.jpg"}));  // A: the blocker
        } else {
            EXPECT_EQ(result_a.downloaded, 1);
            EXPECT_EQ(result_a.name, "001.jpg");
            EXPECT_EQ(read_file(folder_a + "/001.jpg"), bytes);
            EXPECT_EQ(result_b.downloaded, 0);
            EXPECT_EQ(result_b.skipped, 1);
            EXPECT_EQ(result_b.status, FILE_DOWNLOAD_STATUS_SKIPPED);
            EXPECT_EQ(result_b.name, "001.jpg");  // the styled name, as for every duplicate
            EXPECT_EQ(files_below(folder(run)), QStringList{"A/001.jpg"});
        }
        const QString duplicate_line =
            QStringLiteral("   -> Skip Saving Duplicate (Hash Match): 'b.jpg' (Hash: %1...).")
                .arg(digest.left(8));
        const QString interrupted_line = "   ⚠️ Download process interrupted for b.jpg.";
        EXPECT_EQ(count_in_case(duplicate_line),
                  !c.first_save_fails && !c.skip_waiting_copy ? 1 : 0);
        EXPECT_EQ(count_in_case(interrupted_line), c.skip_waiting_copy ? 1 : 0);
        EXPECT_EQ(*hashes_, QSet<QString>{digest});
        end_case();
    }
}
