#pragma once
// The main-thread check for objects that hold no run loop of their own
// (views, windows, menus, alerts): they reach the loop through the current
// System.

namespace platform {

// Asserts that the caller runs on the current System's main thread; does
// nothing while no System is set (a view built before a test's System).
void assertMainThread();

}  // namespace platform
