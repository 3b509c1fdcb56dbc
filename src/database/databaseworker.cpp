// SPDX-License-Identifier: GPL-3.0-or-later
#include "databaseworker.h"

DatabaseWorker::DatabaseWorker(QObject *parent)
    : QThread(parent)
{
}

DatabaseWorker::~DatabaseWorker()
{
    stop();
}

void DatabaseWorker::post(std::function<void()> task)
{
    Q_ASSERT(task);
    std::lock_guard<std::mutex> locker(m_mutex);
    m_tasks.push_back(std::move(task));
    m_taskQueued.notify_one();
}

void DatabaseWorker::runAndWait(const std::function<void()> &task)
{
    bool done = false;
    post([this, &task, &done] {
        task();
        // Notified under the lock: the caller's stack, which holds done, is gone as soon as it sees it.
        std::lock_guard<std::mutex> locker(m_mutex);
        done = true;
        m_taskDone.notify_all();
    });
    std::unique_lock<std::mutex> locker(m_mutex);
    m_taskDone.wait(locker, [&done] { return done; });
}

void DatabaseWorker::stop()
{
    if (!isRunning())
        return;
    // The empty task ends the thread once those before it ran. The thread says so under the lock as the
    // last thing it does with this object: QThread::wait() orders nothing that ThreadSanitizer sees when the
    // thread has finished already, so without that the members would seem to be freed under the thread.
    {
        std::unique_lock<std::mutex> locker(m_mutex);
        m_tasks.emplace_back();
        m_taskQueued.notify_one();
        m_taskDone.wait(locker, [this] { return m_finished; });
    }
    wait();
}

void DatabaseWorker::run()
{
    forever
    {
        std::function<void()> task;
        {
            std::unique_lock<std::mutex> locker(m_mutex);
            m_taskQueued.wait(locker, [this] { return !m_tasks.empty(); });
            task = std::move(m_tasks.front());
            m_tasks.pop_front();
            if (!task) {
                m_finished = true;
                m_taskDone.notify_all();
                return;
            }
        }
        task();
    }
}
