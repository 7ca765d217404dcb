// Whether the calling thread is the process's main thread (the one that runs the main queue).
#pragma once

bool LIsMainThread();
