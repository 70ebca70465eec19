#!/usr/bin/python3
"""Splits the agent's CPU by component, per firing, from `perf script` text.

  perf script -i perf.data | bench/firing_budget.py --firings N

Each sample (task-clock, with call stacks) goes to the first component whose
rule matches its thread or its stack, in the order of RULES; the table gives
each component's CPU divided by the firings. Used by bench/firing_budget.sh.
"""
import argparse
import re
import sys
from collections import defaultdict

# The threads gRPC starts for itself (timers, executors, its event engine).
GRPC_THREADS = re.compile(
    r"^(grpc_global_tim|default-executo|resolver-execut|event_engine|timer_manager)")

# (component, pattern over a stack's frames). Context first (whose work it
# is), then the leaf kinds that cut across it, then the library it ran in.
RULES = [
    ("Abseil lock-order check",
     re.compile(r"DeadlockCheck|GraphCycles|GetGraphId|ForgetDeadlockInfo|"
                r"DebugOnly(Lock|Unlock)|SynchEvent")),
    ("thread create and exit",
     re.compile(r"^(copy_process|kernel_clone|__do_sys_clone3|do_exit|"
                r"__x64_sys_exit|allocate_stack|__pthread_create_2_1|"
                r"pthread_create@@GLIBC_2.34|advise_stack_range|"
                r"__nptl_deallocate_stack|_dl_allocate_tls|__libc_thread_freeres|"
                r"exit_mm|mm_release|wake_up_new_task|"
                r"std::thread::_M_start_thread)")),
    ("host reading (/proc, statvfs) and sample filling",
     re.compile(r"^monitor::host::|^monitor::Sample|"
                r"^monitor::platform::BoundedReads|^monitor::FormatRfc3339")),
    ("TLS (OpenSSL)", re.compile(r"\((/usr/lib/[^)]*lib(ssl|crypto)\.so[^)]*)\)$|"
                                 r"^(ssl_|SSL_|tsi_ssl|tsi_)")),
    ("kernel TCP over loopback",
     re.compile(r"^(tcp_|__tcp_|inet_|ip_|__ip_|ip6_|__dev_queue_xmit|"
                r"net_rx_action|__netif_|sock_sendmsg|sock_recvmsg|"
                r"____sys_sendmsg|___sys_sendmsg|__sys_sendmsg|___sys_recvmsg|"
                r"__sys_recvmsg|sock_write_iter|sock_read_iter)")),
    ("futex, polling, scheduling",
     re.compile(r"^(futex_|__x64_sys_futex|do_futex|schedule|__schedule|"
                r"try_to_wake_up|ep_poll|do_epoll_wait|__x64_sys_epoll|"
                r"do_nanosleep|hrtimer_nanosleep|__x64_sys_poll|do_sys_poll|"
                r"finish_task_switch)")),
    ("page faults", re.compile(r"^(asm_exc_page_fault|exc_page_fault|"
                               r"do_user_addr_fault)")),
    ("malloc", re.compile(r"^(malloc|free|cfree|_int_malloc|_int_free|"
                          r"__libc_malloc|__libc_free|__libc_calloc|calloc|"
                          r"realloc|__libc_realloc|_int_realloc|"
                          r"malloc_consolidate|tcache_|arena_get2|"
                          r"operator new|operator delete)")),
    ("protobuf", re.compile(r"^google::protobuf::")),
    ("logging", re.compile(r"^spdlog::|^monitor::log::")),
    ("gRPC core", re.compile(r"grpc|^gpr_|^absl::")),
]


def frames_of(lines):
    """(symbol, dso) of each stack line, leaf first."""
    out = []
    for line in lines:
        parts = line.strip().split(" ", 1)
        if len(parts) < 2:
            continue
        rest = parts[1]
        dso_at = rest.rfind(" (")
        symbol, dso = (rest[:dso_at], rest[dso_at:]) if dso_at >= 0 else (rest, "")
        symbol = re.sub(r"\+0x[0-9a-f]+$", "", symbol)
        out.append((symbol, dso.strip()))
    return out


def base_name(symbol):
    """The function's own name: template arguments and parameter lists (which
    name other functions and types) taken out."""
    out, depth = [], 0
    for ch in symbol:
        if ch in "<(":
            depth += 1
        elif ch in ">)" and depth > 0:
            depth -= 1
        elif depth == 0:
            out.append(ch)
    return "".join(out)


def classify(comm, frames):
    if GRPC_THREADS.match(comm):
        return "gRPC's own threads"
    names = [(base_name(symbol), dso) for symbol, dso in frames]
    for name, pattern in RULES:
        for symbol, dso in names:
            if pattern.search(symbol) or pattern.search(dso):
                return name
    return "other"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--firings", type=int, required=True)
    args = parser.parse_args()
    totals = defaultdict(int)  # nanoseconds
    header = None
    stack = []

    def flush():
        if header is None:
            return
        m = re.match(r"^(.*?)\s+\d+(?:/\d+)?\s+[\d.]+:\s+(\d+)\s", header)
        if not m:
            return
        totals[classify(m.group(1).strip(), frames_of(stack))] += int(m.group(2))

    for line in sys.stdin:
        if not line.strip():
            flush()
            header, stack = None, []
        elif line[0] not in " \t":
            flush()
            header, stack = line, []
        else:
            stack.append(line)
    flush()
    total = sum(totals.values())
    if total == 0 or args.firings <= 0:
        print("no samples or no firings", file=sys.stderr)
        return 1
    print("| component | µs per firing | share |")
    print("|---|---|---|")
    for name, ns in sorted(totals.items(), key=lambda kv: -kv[1]):
        print(f"| {name} | {ns / 1000 / args.firings:.0f} | {100 * ns / total:.0f}% |")
    print(f"| all | {total / 1000 / args.firings:.0f} | 100% |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
