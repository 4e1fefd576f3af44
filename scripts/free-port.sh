#!/usr/bin/env bash
# Prints a TCP port for a host to listen on: free now, and outside the system's ephemeral range
# (/proc/sys/net/ipv4/ip_local_port_range), so that no outgoing connection can take it before the
# host binds it. Each candidate, from a random start, is listened on and released as marrowvex
# listens (every address, SO_REUSEADDR). Fails with a message when no port qualifies. perl comes
# with every Debian.
# Usage: scripts/free-port.sh [COUNT]: with COUNT, the first of COUNT consecutive such ports (a
# range of rooms), all of them free and outside the ephemeral range.
set -euo pipefail
count=${1:-1}
if ! [[ $count =~ ^[1-9][0-9]{0,3}$ ]]; then
  echo "free-port.sh: COUNT is a number from 1 to 9999, not '$count'" >&2
  exit 2
fi
exec perl -MIO::Socket::INET -e '
  my $want = $ARGV[0];
  my ($first, $last) = (32768, 60999);
  if (open(my $range, "<", "/proc/sys/net/ipv4/ip_local_port_range")) {
    ($first, $last) = split(" ", scalar <$range>);
  }
  my $cut_first = $first > 1024 ? $first : 1024;
  my $cut_size = $last >= $cut_first ? $last - $cut_first + 1 : 0;
  my $count = 65535 - 1024 + 1 - $cut_size;
  sub usable {
    my ($port) = @_;
    return 0 if $port > 65535 || ($port >= $cut_first && $port <= $last);
    my $socket = IO::Socket::INET->new(Listen => 1, LocalAddr => "0.0.0.0", LocalPort => $port,
      ReuseAddr => 1, Proto => "tcp");
    return 0 unless $socket;
    close($socket);
    return 1;
  }
  my $start = int(rand($count));
  for my $step (0 .. $count - 1) {
    my $port = 1024 + ($start + $step) % $count;
    $port += $cut_size if $port >= $cut_first;
    my $next = 0;
    $next++ while $next < $want && usable($port + $next);
    if ($next == $want) {
      print "$port\n";
      exit 0;
    }
  }
  my $what = $want == 1 ? "port" : "$want consecutive ports";
  print STDERR "free-port.sh: no $what outside the ephemeral range ($first-$last) is free\n";
  exit 1;
' "$count"
