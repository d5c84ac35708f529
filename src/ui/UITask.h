#pragma once

#include <QCoroTask>

#include <QPointer>

#include <functional>

namespace calvora {

class AppState;

// Starts a user-requested operation from a slot and returns at once. When the operation fails, its
// description goes into AppState's errorMessage (the main window's alert shows it). The task keeps
// running after the caller returns; the state object may be gone by then, so it is guarded.
void runReportingErrors(AppState *appState, QCoro::Task<> operation);

// Runs a synchronous user action; when it throws, its description goes into AppState's errorMessage.
// True when the action succeeded.
bool performReportingErrors(AppState *appState, const std::function<void()> &action);

} // namespace calvora
