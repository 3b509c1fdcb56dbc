// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef DATABASEWORKER_H
#define DATABASEWORKER_H

#include <QThread>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

// The store's worker thread. It runs the tasks handed to it one at a time, in the order they were handed
// over, until it is stopped.
//
// Tasks travel through a queue of its own under a std::mutex, not through posted events: a task and all
// that the caller wrote before handing it over are then ordered by a lock that ThreadSanitizer sees. The
// synchronization behind Qt's posted events and QWaitCondition happens inside libQt6Core, which Debian does
// not build with ThreadSanitizer, so a hand-over through them shows up as a race on every job.
class DatabaseWorker : public QThread
{
    Q_OBJECT
public:
    explicit DatabaseWorker(QObject *parent = nullptr);
    // Stops the thread if stop() was not called.
    ~DatabaseWorker() override;

    // Queues the task behind those handed over before.
    void post(std::function<void()> task);
    // Queues the task and blocks the caller until it has run. What the task wrote is visible to the caller
    // afterwards.
    void runAndWait(const std::function<void()> &task);
    // Lets the tasks queued so far run, then ends the thread and waits for it.
    void stop();

protected:
    void run() override;

private:
    std::mutex m_mutex;
    std::condition_variable m_taskQueued;
    std::condition_variable m_taskDone;
    // An empty task, queued by stop(), ends the thread.
    std::deque<std::function<void()>> m_tasks;
    bool m_finished = false;
};

#endif // DATABASEWORKER_H
