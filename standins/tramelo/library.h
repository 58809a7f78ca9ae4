// Library-wide bookkeeping of the remote-call library.
#ifndef TRAMELO_LIBRARY_H_
#define TRAMELO_LIBRARY_H_

namespace tramelo {

// Counts the open servers and clients (counted before the messaging layer is first touched);
// when the library is unloaded with none left, the messaging layer is shut down with it, so
// that none of its threads outlives the code.
void LibraryUsers(int delta);

}  // namespace tramelo

#endif  // TRAMELO_LIBRARY_H_
