#pragma once

// Where a download of the window stands, as its form shows it.
//   Idle      nothing runs (a cancelled download may still be ending): every control is usable.
//   Starting  Start is running its checks and questions: the form stays as it is.
//   Running   a download or a retry runs: only Pause and Cancel are usable.
//   Paused    it is held at its pause points: the options a later file reads are usable again.
//   Stopping  it has ended and its end is being shown (the retry question): Cancel is of no use.
enum class RunState { Idle, Starting, Running, Paused, Stopping };
