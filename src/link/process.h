// What the server link sets up once for the whole process.
#ifndef MONITOR_LINK_PROCESS_H_
#define MONITOR_LINK_PROCESS_H_

namespace monitor::link {

// Makes gRPC create its event engine as a QuietEventEngine (event_engine.h)
// from now on: no timer thread waking every second. Call it before the
// process's first channel or credentials.
void UseQuietEventEngine();

}  // namespace monitor::link

#endif  // MONITOR_LINK_PROCESS_H_
