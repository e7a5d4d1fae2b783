// The two library mutexes as scoped locks, and the check that a function
// which needs ghDataMutex runs with it held.
//
// Every wait for ghDataMutex or ghTableMutex is the construction of one of
// these objects and every release its destruction, so a lock is always
// given back by the code that took it, on every path, and never across a
// sleep or a session read that happens outside the object's scope.
#pragma once

class DataLock {
  public:
    DataLock();
    ~DataLock();
    DataLock(const DataLock &) = delete;
    DataLock &operator=(const DataLock &) = delete;
};

class TableLock {
  public:
    TableLock();
    ~TableLock();
    TableLock(const TableLock &) = delete;
    TableLock &operator=(const TableLock &) = delete;
};

// Stops the process when the calling thread does not hold ghDataMutex. Active
// in debug, sanitizer and fuzzing builds (ZORV_LOCK_CHECKS); does nothing in
// release builds. Those builds also stop a thread that waits for a mutex it
// already holds, which would otherwise hang.
void AssertDataLocked();
