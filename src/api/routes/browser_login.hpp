#pragma once
// The browser login routes: a Secrets client asks for a login with a page's credential and reads
// its state; the paired extension polls for the job and reports the outcome.
#include "api/routes/frame.hpp"

namespace nuvrel::api {

Response api_request_browser_login(const RouteInput& in);
Response api_browser_login_status(const RouteInput& in);
// A poll that finds nothing waits up to "wait" seconds without holding a thread (api/job_wait.hpp).
Response api_poll_browser_jobs(const RouteInput& in);
Response api_report_browser_job_result(const RouteInput& in);

}  // namespace nuvrel::api
