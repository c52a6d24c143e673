#pragma once

// The record of a processed post in the archive of its folder.

#include "engine/post/post_processor.h"
#include "engine/run/worker_options.h"

// Records that the post of these options was processed: complete when every file of it ended
// saved or skipped (none failed or was interrupted) and the download was not cancelled.
void record_processed_post(const WorkerOptions& options, const WorkerResult& result);
