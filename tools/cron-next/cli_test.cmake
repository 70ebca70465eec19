# Runs cron-next with a few argument lists and checks status, stdout and
# stderr. Invoked by ctest as: cmake -DCRON_NEXT=<path> -P cli_test.cmake

# check(<status> <stdout regex> <stderr regex> ARGS <arguments...>)
function(check want_status want_out want_err)
  cmake_parse_arguments(ARG "" "" "ARGS" ${ARGN})
  string(JOIN " " shown ${ARG_ARGS})
  execute_process(COMMAND ${CRON_NEXT} ${ARG_ARGS}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out
                  ERROR_VARIABLE err)
  if(NOT status STREQUAL want_status OR NOT out MATCHES "${want_out}"
     OR NOT err MATCHES "${want_err}")
    message(SEND_ERROR "cron-next ${shown}\n status ${status} (want "
            "${want_status})\n stdout [${out}] (want ${want_out})\n stderr "
            "[${err}] (want ${want_err})")
  endif()
endfunction()

# The expression as several arguments.
check(0 "^2024-01-01T12:00:00Z\n2024-01-08T12:00:00Z\n2024-01-15T12:00:00Z\n$"
      "^$" ARGS --from 2024-01-01T00:00:00Z --count 3 CRON_TZ=UTC 0 0 12 1 *
      MON)
# As one argument; times in the expression's zone; --opt=value forms.
check(0 "^2024-03-10T03:00:00-04:00\n2024-03-11T02:30:00-04:00\n$" "^$"
      ARGS --from=2024-03-09T12:00:00-05:00 --count=2
      "TZ=America/New_York 0 30 2 * * *")
# Five by default.
check(0 "^2024-01-01T00:01:30Z\n2024-01-01T00:03:00Z\n2024-01-01T00:04:30Z\n2024-01-01T00:06:00Z\n2024-01-01T00:07:30Z\n$"
      "^$" ARGS --from 2024-01-01T00:00:00.25Z "CRON_TZ=UTC @every 1m30s")
# Accepted but never firing.
check(0 "^$" "no firing time through the end of 2029" ARGS
      --from 2024-01-01T00:00:00Z CRON_TZ=UTC 0 0 0 30 2 *)
# Rejected expressions.
check(1 "^$" "out of range 0-6" ARGS 0 0 9 * * 7)
check(1 "^$" "found 5" ARGS "*/5 * * * *")
check(1 "^$" "unknown descriptor \"@Daily\"" ARGS @Daily)
# Bad options.
check(2 "^$" "usage: cron-next" ARGS)
check(2 "^$" "usage: cron-next" ARGS --count 0 @daily)
check(2 "^$" "usage: cron-next" ARGS --count x @daily)
check(2 "^$" "usage: cron-next" ARGS --from yesterday @daily)
check(2 "^$" "usage: cron-next" ARGS --bogus @daily)
check(2 "^$" "usage: cron-next" ARGS @daily --count)
