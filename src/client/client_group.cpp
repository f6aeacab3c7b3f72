/*
 * Builds a group in a fixed order: the readiness loop first, then the worker pool, then a task
 * that runs the loop until that task is stopped. If any step fails, the partly built group is
 * released and its error is returned. The destructor takes the pieces down again, and
 * shutdown_handler hands out one shared termination flag, serialised by a mutex.
 */
#include "client/client_group.h"

#include <algorithm>
#include <system_error>
#include <thread>

namespace pelion::client {

Result<std::shared_ptr<ClientGroup>> ClientGroup::create(std::size_t workers) {
    // hardware_concurrency() may report 0; max() keeps the pool at one worker or more.
    if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
    std::shared_ptr<ClientGroup> group(new ClientGroup());
    PELION_TRY(group->loop_, runtime::ReadinessLoop::create());
    try {
        // Starting the pool's threads can throw std::system_error, which becomes an Error return
        // here.
        group->pool_ = std::make_unique<runtime::WorkerPool>(workers);
    } catch (const std::system_error& e) {
        return Error::format("cannot start the group's pipeline workers: {}", e.what());
    }
    PELION_TRY_STATUS(group->tasks_
                          .spawn([loop = group->loop_](const runtime::StopSignal& stop) {
                              loop->run(stop);
                          })
                          .context("cannot start the group's receive thread"));
    return group;
}

ClientGroup::~ClientGroup() {
    // The tasks are shut down before the pool is released, so the loop's run has been asked to end
    // before the workers go.
    tasks_.shutdown();
    pool_.reset();
}

sensor_control::ShutdownHandler ClientGroup::shutdown_handler() {
    std::lock_guard lock(shutdown_mutex_);
    // A new handler is made both on the first call and once the previous one no longer reports
    // running().
    if (!shutdown_ || !shutdown_->running())
        shutdown_ = sensor_control::ShutdownHandler::create(tasks_);
    return *shutdown_;
}

}  // namespace pelion::client
