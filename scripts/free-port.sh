#!/usr/bin/env bash
# Prints a TCP port for a host to listen on: free now, and outside the system's ephemeral range
# (/proc/sys/net/ipv4/ip_local_port_range), so that no outgoing connection can take it before the
# host binds it. Each candidate, from a random start, is listened on and released as marrowvex
# listens (every address, SO_REUSEADDR). Fails with a message when no port qualifies. perl comes
# with every Debian.
set -euo pipefail
exec perl -MIO::Socket::INET -e '
  my ($first, $last) = (32768, 60999);
  if (open(my $range, "<", "/proc/sys/net/ipv4/ip_local_port_range")) {
    ($first, $last) = split(" ", scalar <$range>);
  }
  my $cut_first = $first > 1024 ? $first : 1024;
  my $cut_size = $last >= $cut_first ? $last - $cut_first + 1 : 0;
  my $count = 65535 - 1024 + 1 - $cut_size;
  my $start = int(rand($count));
  for my $step (0 .. $count - 1) {
    my $port = 1024 + ($start + $step) % $count;
    $port += $cut_size if $port >= $cut_first;
    my $socket = IO::Socket::INET->new(Listen => 1, LocalAddr => "0.0.0.0", LocalPort => $port,
      ReuseAddr => 1, Proto => "tcp");
    if ($socket) {
      close($socket);
      print "$port\n";
      exit 0;
    }
  }
  print STDERR "free-port.sh: no port outside the ephemeral range ($first-$last) is free\n";
  exit 1;
'
