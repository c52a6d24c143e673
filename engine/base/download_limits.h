#pragma once

// The thread limits of a download, shared by the download plan, the post pool, the retry
// session, the window and the command line.

// Hard upper limit of the thread count; larger entries are capped to it when a download starts.
constexpr int MAX_THREADS = 200;
// Concurrent file downloads inside one post, and the size of the retry pool.
constexpr int MAX_FILE_THREADS_PER_POST_OR_WORKER = 10;
// Thread counts above this get an advisory before a download starts.
constexpr int SOFT_WARNING_THREAD_THRESHOLD = 40;
// More post workers than this submit their tasks in batches, with a pause between batches, so
// the tasks do not all start at once.
constexpr int POST_WORKER_BATCH_THRESHOLD = 30;
constexpr int POST_WORKER_NUM_BATCHES = 4;
constexpr double POST_WORKER_BATCH_DELAY_SECONDS = 2.5;
