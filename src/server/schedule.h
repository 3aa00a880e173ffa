#pragma once
// The periodic jobs of the main loop, each declared once: when it is due and
// what it does. A pass runs the jobs that are due, in the order declared;
// the sleep of an idle server ends at the earliest time one of them needs,
// so a job in the list is neither skipped nor overslept.
#include <cmath>
#include <functional>
#include <utility>
#include <vector>

namespace vyr {

struct PeriodicJob {
    const char* name;
    // The time from which a pass runs the job (HUGE_VAL: not until something
    // changes, and every change comes with a pass).
    std::function<double()> due;
    std::function<void(double now)> run;
    // When a sleeping server must wake for it, where that is not `due`: the
    // tick of an empty server wakes only for the scripts' next slot.
    std::function<double()> wake;
};

class Schedule {
public:
    void add(PeriodicJob job) { jobs_.push_back(std::move(job)); }
    // Runs every job whose time has come, in the order added; each one's
    // time is asked right before, so a job sees what the ones before it did.
    void runDue(double now) {
        for (PeriodicJob& job : jobs_) {
            if (now >= job.due()) job.run(now);
        }
    }
    // The earliest time a sleeping server must wake for one of the jobs.
    double nextWake() const {
        double at = HUGE_VAL;
        for (const PeriodicJob& job : jobs_) {
            const double t = job.wake ? job.wake() : job.due();
            if (t < at) at = t;
        }
        return at;
    }
    const std::vector<PeriodicJob>& jobs() const { return jobs_; }

private:
    std::vector<PeriodicJob> jobs_;
};

}  // namespace vyr
