"""A private network, mount and process namespace for one test.

The test re-executes itself under unshare(1). Inside, loopback is the only
network, the placeholder hosts resolve to 127.0.0.1 through a bind-mounted
hosts file, a test CA is the only trusted root, and /tmp is a private tmpfs,
so X server sockets and lock files never meet those of a test running beside
it. The process namespace ends every process the test started when the test
process (its pid 1) ends, even when it is killed.
"""

import os
import subprocess
import sys

INSIDE_MARK = "TOVRA_E2E_INSIDE"

# Every host the shell's build settings name, plus one below the maker's
# domain two levels deep.
MAPPED_HOSTS = (
    "panel.tovra.example",
    "globe.tovra.example",
    "a.tovra.example",
    "b.a.tovra.example",
    "tovra.example",
)

HOSTS_PATH = "/etc/hosts"
CA_BUNDLE_PATH = "/etc/ssl/certs/ca-certificates.crt"


def inside():
    return os.environ.get(INSIDE_MARK) == "1"


def reexec_inside(argv=None):
    """Replace this process with itself running inside fresh namespaces.

    Root (as CI runs) gets plain namespaces; a normal user gets a user
    namespace in which it is root. unshare stays the parent and kills the
    test's process tree if it is itself killed (a ctest time-out).
    """
    argv = list(sys.argv if argv is None else argv)
    cmd = ["unshare", "--net", "--mount", "--pid", "--fork", "--kill-child", "--mount-proc"]
    if os.geteuid() != 0:
        cmd.append("--map-root-user")
    cmd += [sys.executable, os.path.abspath(argv[0]), *argv[1:]]
    env = dict(os.environ)
    env[INSIDE_MARK] = "1"
    sys.stdout.flush()
    sys.stderr.flush()
    os.execvpe(cmd[0], cmd, env)


def _run(*cmd):
    subprocess.run(cmd, check=True, stdin=subprocess.DEVNULL)


def isolate_filesystem(keep=()):
    """Keep every mount below private to this namespace and give it its own /tmp.

    Paths in `keep` that lie below /tmp (the program under test, the output
    folder, the test scripts: a checkout may live in /tmp) stay reachable:
    their top folder in the old /tmp is bound into the new one."""
    _run("mount", "--make-rprivate", "/")
    tops = sorted({os.path.relpath(p, "/tmp").split(os.sep)[0] for p in keep
                   if os.path.abspath(p).startswith("/tmp/")})
    old_tmp = os.open("/tmp", os.O_PATH | os.O_DIRECTORY)
    try:
        _run("mount", "-t", "tmpfs", "-o", "mode=1777", "tmpfs", "/tmp")
        for top in tops:
            source = f"/proc/self/fd/{old_tmp}/{top}"
            target = os.path.join("/tmp", top)
            if os.path.isdir(source):
                os.makedirs(target, exist_ok=True)
            else:
                open(target, "a").close()
            # mount must not canonicalise the source: the name would resolve
            # in the new /tmp.
            subprocess.run(["mount", "--no-canonicalize", "--bind", source, target], check=True,
                           stdin=subprocess.DEVNULL, pass_fds=(old_tmp,))
    finally:
        os.close(old_tmp)
    # A working folder below /tmp now names the bound copy.
    try:
        os.chdir(os.getcwd())
    except OSError:
        pass


def bring_up_loopback():
    _run("ip", "link", "set", "lo", "up")
    # The resolver's address-configuration check wants an IPv4 address other
    # than 127.0.0.1; without it every name lookup fails.
    _run("ip", "addr", "add", "127.0.0.2/32", "dev", "lo")


def bind_file(source, target):
    _run("mount", "--bind", source, target)


def install_hosts(folder, hosts=MAPPED_HOSTS):
    path = os.path.join(folder, "hosts")
    with open(path, "w", encoding="ascii") as f:
        f.write("127.0.0.1\tlocalhost\n::1\tlocalhost\n")
        for host in hosts:
            f.write(f"127.0.0.1\t{host}\n")
    bind_file(path, HOSTS_PATH)
    return path


def install_ca_bundle(ca_pem_path):
    bind_file(ca_pem_path, CA_BUNDLE_PATH)
