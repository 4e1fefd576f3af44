#!/usr/bin/env bash
# Two marrowvex-server instances behind a real HAProxy, with a real Prometheus scraping one of
# them, all on this machine's loopback addresses: the balancer on 127.0.0.1 over a free range of
# rooms, instance a on 127.0.0.2 with the lower half, b on 127.0.0.3 with the upper half, players
# from 127.0.0.5 and up. The configurations are those scripts/balancer-config.sh prints. Checks
# that a pair meets on the instance of its room; that the instances log, limit and count players
# by their own addresses, never the balancer's; that the balancer's health checks are neither
# logged nor players; that stopping a leaves b's games alone; that a scrape with games in progress
# satisfies promtool; and that Prometheus reads back the games and rounds the server's summary
# line and game lines give. Ends with one PASS or FAIL line, and status 1 on a failure.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --target marrowvex-server --target marrowvex_load curl jq >&2

server=$PWD/build/marrowvex-server
load=$PWD/build/bench/marrowvex_load
work=$(mktemp -d)
pids=()
failures=0

cleanup() {
  local pid
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
# A signal ends the script through the EXIT trap, so that nothing it started outlives it.
trap 'exit 1' INT TERM HUP

fail() {
  echo "balancer-check: FAIL: $*"
  failures=$((failures + 1))
}

# Shows the logs and ends with the FAIL line.
end_failed() {
  local log
  for log in "$work"/*.log "$work"/*.err "$work"/*.out; do
    [[ -s $log ]] || continue
    echo "--- ${log##*/}:"
    tail -n 40 "$log"
  done
  echo "balancer-check: FAIL ($failures failure(s))"
  exit 1
}

# Stops at a failure that what follows depends on.
give_up() {
  fail "$*"
  end_failed
}

# Polls `command...` every 0.1 s until it succeeds or `seconds` have passed.
wait_until() {
  local seconds=$1
  shift
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.1
  done
}

has_line() { grep -qxF -- "$2" "$1" 2>/dev/null; }

# Whether something listens on ADDRESS:PORT, from the kernel's table, without connecting: a
# connection would be a client of the instance behind it.
listening() {
  local octets hex
  IFS=. read -ra octets <<<"$1"
  printf -v hex '%02X%02X%02X%02X:%04X' "${octets[3]}" "${octets[2]}" "${octets[1]}" \
    "${octets[0]}" "$2"
  grep -q "^ *[0-9]*: $hex 00000000:0000 0A " /proc/net/tcp
}

# A raw marrowvex client through the balancer: connects from FROM to 127.0.0.1:PORT and carries
# out its ACTIONs in order, printing a line for each outcome:
#   greet        sends the greeting; "greeted" once the server's greeting is in
#   answer       "accepted" or "refused" (then "closed" once the server has closed)
#   pick:C_...   sends the pick; "partner: X" with the partner's pick or "Bye!"
#   read         the next message, or "closed"
#   bye          sends "Bye!"
#   wait:FILE    waits until FILE exists
# The protocol has no separators: each message is one of a few fixed texts, none the start of
# another, so the byte stream is cut at the first whole one.
client_code=$(cat <<'PERL'
use strict;
use warnings;
use IO::Select;
use IO::Socket::INET;
$| = 1;
my ($from, $port, @actions) = @ARGV;
my $socket = IO::Socket::INET->new(PeerAddr => "127.0.0.1", PeerPort => $port,
  LocalAddr => $from, Proto => "tcp", Timeout => 5);
if (!$socket) { print "connect failed: $!\n"; exit 1; }
my %names = ("MVX 0.9" => "MVX 0.9", "Let\x27s go!\0" => "accepted", "U mad bro?\0" => "refused",
  "C_LOVE" => "C_LOVE", "C_DEATH" => "C_DEATH", "C_ZOMBIES" => "C_ZOMBIES", "Bye!" => "Bye!");
my $buffer = "";
sub next_message {
  my $deadline = time + 15;
  for (;;) {
    for my $text (keys %names) {
      if (substr($buffer, 0, length $text) eq $text) {
        $buffer = substr($buffer, length $text);
        return $names{$text};
      }
    }
    if (!grep { index($_, $buffer) == 0 } keys %names) {
      (my $shown = $buffer) =~ s/([^ -~])/sprintf("\\x%02x", ord $1)/ge;
      return "unexpected: $shown";
    }
    my $left = $deadline - time;
    return "timeout" if $left <= 0 || !IO::Select->new($socket)->can_read($left);
    my $count = sysread($socket, my $chunk, 128);
    return defined $count ? "closed" : "reset" if !$count;
    $buffer .= $chunk;
  }
}
sub send_text { syswrite($socket, $_[0]) == length $_[0] or print "send failed: $!\n"; }
for my $action (@actions) {
  if ($action eq "greet") {
    send_text("MVX 0.9");
    my $answer = next_message();
    print $answer eq "MVX 0.9" ? "greeted\n" : "greeting: $answer\n";
  } elsif ($action eq "answer") {
    my $answer = next_message();
    print "$answer\n";
    print next_message(), "\n" if $answer eq "refused";
  } elsif ($action =~ /^pick:(C_\w+)$/) {
    send_text($1);
    print "partner: ", next_message(), "\n";
  } elsif ($action eq "read") {
    print next_message(), "\n";
  } elsif ($action eq "bye") {
    send_text("Bye!");
  } elsif ($action =~ /^wait:(.+)$/) {
    my ($file, $waited) = ($1, 0);
    select(undef, undef, undef, 0.05) while !-e $file && ($waited += 0.05) < 60;
  } else {
    print "no such action: $action\n";
  }
}
PERL
)

declare -A client_pids
# client NAME FROM PORT ACTION...: starts a client; its lines go to $work/NAME.out.
client() {
  local name=$1
  shift
  timeout 120 perl -e "$client_code" "$@" >"$work/$name.out" 2>&1 &
  pids+=("$!")
  client_pids[$name]=$!
}

# first_then_second NAME1 NAME2 FROM1 FROM2 PORT "ACTIONS1" "ACTIONS2": a pair whose first greeter
# is known: the second connects once the first has been greeted.
first_then_second() {
  local -a first_actions second_actions
  read -ra first_actions <<<"$6"
  read -ra second_actions <<<"$7"
  client "$1" "$3" "$5" greet "${first_actions[@]}"
  wait_until 15 has_line "$work/$1.out" greeted || give_up "$1 was not greeted: $(cat "$work/$1.out")"
  client "$2" "$4" "$5" greet "${second_actions[@]}"
}

# expect_transcript NAME LINE...: waits for the client to end and compares what it saw.
expect_transcript() {
  local name=$1
  shift
  wait "${client_pids[$name]}" || true
  local expected
  expected=$(printf '%s\n' "$@")
  local seen
  seen=$(cat "$work/$name.out")
  [[ $seen == "$expected" ]] || fail "client $name saw:"$'\n'"$seen"$'\n'"instead of:"$'\n'"$expected"
}

# scrape ADDRESS PORT > FILE
scrape() { curl -sf --max-time 5 "http://$1:$2/metrics"; }

# The value of one sample line (name and labels exactly as written) in a scrape.
sample() { sed -n "s/^$(printf '%s' "$2" | sed 's/[][\.*^$/]/\\&/g') \([0-9.e+]*\)$/\1/p" "$1"; }

# Prometheus' answer to an instant query: the value of its single result, empty when none.
query() {
  curl -sf --max-time 5 -G --data-urlencode "query=$1" "http://127.0.0.1:$prometheus_port/api/v1/query" |
    jq -r '.data.result[0].value[1] // empty'
}

# --- Ports, all free now and outside the ephemeral range: eight rooms, two metrics ports, one
# for Prometheus.
rooms=8
first=$(scripts/free-port.sh "$rooms")
last=$((first + rooms - 1))
range_a=$(scripts/balancer-config.sh rooms "$first-$last" 2 0)
range_b=$(scripts/balancer-config.sh rooms "$first-$last" 2 1)
a1=${range_a%-*}
a2=$((a1 + 1))
a3=$((a1 + 2))
b1=${range_b%-*}
b2=$((b1 + 1))
load_rooms=$((b1 + 2))-${range_b#*-}
other_port() {
  local port
  for _ in {1..20}; do
    port=$(scripts/free-port.sh)
    if ((port < first || port > last)) && [[ " $* " != *" $port "* ]]; then
      echo "$port"
      return 0
    fi
  done
  return 1
}
metrics_a=$(other_port)
metrics_b=$(other_port "$metrics_a")
prometheus_port=$(other_port "$metrics_a" "$metrics_b")
echo "balancer-check: rooms $first-$last on 127.0.0.1 (a: $range_a on 127.0.0.2, b: $range_b" \
  "on 127.0.0.3), metrics on ports $metrics_a and $metrics_b, Prometheus on $prometheus_port"

# --- The instances. a allows two players an address, to show whose address it counts.
start_instance() {
  local name=$1 address=$2 range=$3 metrics=$4
  shift 4
  "$server" --listen "$address" --proxy-from 127.0.0.1 --metrics "$address:$metrics" "$@" \
    "$range" >"$work/$name.log" 2>"$work/$name.err" &
  pids+=("$!")
  local port
  for ((port = ${range%-*}; port <= ${range#*-}; ++port)); do
    wait_until 15 listening "$address" "$port" || give_up "instance $name does not listen on $port"
  done
  wait_until 15 scrape "$address" "$metrics" >/dev/null || give_up "instance $name serves no metrics"
}
start_instance a 127.0.0.2 "$range_a" "$metrics_a" --max-per-address 2
pid_a=${pids[-1]}
start_instance b 127.0.0.3 "$range_b" "$metrics_b"
pid_b=${pids[-1]}

# --- The balancer, checking each instance four times a second.
scripts/balancer-config.sh haproxy --bind 127.0.0.1 --source 127.0.0.1 --maxconn 500 \
  --check-every 250ms "$first-$last" 127.0.0.2 127.0.0.3 >"$work/haproxy.cfg"
haproxy -c -q -f "$work/haproxy.cfg" || give_up "HAProxy does not take its configuration"
haproxy -db -f "$work/haproxy.cfg" >"$work/haproxy.log" 2>&1 &
pids+=("$!")
for ((port = first; port <= last; ++port)); do
  wait_until 15 listening 127.0.0.1 "$port" || give_up "HAProxy does not listen on $port"
done

# --- Prometheus, scraping b every second, with the alerting rules loaded.
scripts/balancer-config.sh alerts >"$work/alerts.yml"
scripts/balancer-config.sh prometheus --every 1s --rules "$work/alerts.yml" "127.0.0.3:$metrics_b" \
  >"$work/prometheus.yml"
promtool check config "$work/prometheus.yml" >"$work/promtool-config.out" 2>&1 ||
  give_up "promtool does not take Prometheus' configuration: $(cat "$work/promtool-config.out")"
prometheus --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/tsdb" \
  --web.listen-address="127.0.0.1:$prometheus_port" >"$work/prometheus.err" 2>&1 &
pids+=("$!")

# --- A pair in a room of each half: each meets on its own instance, under its own addresses.
first_then_second a-first a-second 127.0.0.5 127.0.0.6 "$a1" \
  "answer pick:C_LOVE pick:C_DEATH bye read" "answer pick:C_DEATH pick:C_DEATH read read"
first_then_second b-first b-second 127.0.0.5 127.0.0.6 "$b1" \
  "answer pick:C_ZOMBIES bye read" "answer pick:C_LOVE read read"
expect_transcript a-first greeted accepted "partner: C_DEATH" "partner: C_DEATH" closed
expect_transcript a-second greeted accepted "partner: C_LOVE" "partner: C_DEATH" Bye! closed
expect_transcript b-first greeted accepted "partner: C_LOVE" closed
expect_transcript b-second greeted accepted "partner: C_ZOMBIES" Bye! closed
wait_until 10 has_line "$work/a.log" \
  "game 1 room $a1: 127.0.0.5 vs 127.0.0.6 rounds 2 score 0:1 ended: first left" ||
  fail "a does not log the pair of room $a1 under the players' addresses"
wait_until 10 has_line "$work/b.log" \
  "game 1 room $b1: 127.0.0.5 vs 127.0.0.6 rounds 1 score 0:1 ended: first left" ||
  fail "b does not log the pair of room $b1 under the players' addresses"

# --- a counts players by their own addresses: a pair from 127.0.0.7 fills that address's share,
# a third player from it is refused, and a pair from 127.0.0.8 and .9 still plays. Through the
# balancer alone all of them would be 127.0.0.1's. Both pairs then hold their games open, as
# does a pair on b.
first_then_second crowd-first crowd-second 127.0.0.7 127.0.0.7 "$a2" \
  "answer pick:C_LOVE wait:$work/stopping read read" \
  "answer pick:C_LOVE wait:$work/stopping read read"
wait_until 10 has_line "$work/crowd-second.out" "partner: C_LOVE" || give_up "the pair from 127.0.0.7 did not play"
client crowded 127.0.0.7 "$a3" greet answer
expect_transcript crowded greeted refused closed
first_then_second other-first other-second 127.0.0.8 127.0.0.9 "$a3" \
  "answer pick:C_DEATH wait:$work/stopping read read" \
  "answer pick:C_ZOMBIES wait:$work/stopping read read"
first_then_second kept-first kept-second 127.0.0.10 127.0.0.11 "$b2" \
  "answer pick:C_LOVE wait:$work/stopped pick:C_LOVE pick:C_DEATH bye read" \
  "answer pick:C_ZOMBIES wait:$work/stopped pick:C_DEATH pick:C_LOVE read read"
wait_until 10 has_line "$work/other-second.out" "partner: C_DEATH" ||
  give_up "the pair from 127.0.0.8 and 127.0.0.9 did not play"
wait_until 10 has_line "$work/kept-second.out" "partner: C_LOVE" || give_up "the pair on b did not play"
has_line "$work/a.log" "refused 127.0.0.7: players from that address at the limit of 2, ended: told so" ||
  fail "a does not log the refusal of 127.0.0.7"

# --- A scrape of a with two games in progress, once it has counted a few of the balancer's
# health checks (four a second, some of them reset before the instance reads them).
checked() {
  scrape 127.0.0.2 "$metrics_a" >"$work/a-scrape.txt" || return 1
  local checks
  checks=$(sample "$work/a-scrape.txt" marrowvex_health_checks_total)
  ((${checks:-0} >= 2))
}
wait_until 10 checked || fail "a counted $(sample "$work/a-scrape.txt" marrowvex_health_checks_total)" \
  "health checks in ten seconds of them"
if ! promtool check metrics <"$work/a-scrape.txt" >"$work/promtool-metrics.out" 2>&1 ||
  [[ -s $work/promtool-metrics.out ]]; then
  fail "promtool finds fault with a's metrics: $(cat "$work/promtool-metrics.out")"
fi
for check in 'marrowvex_games_in_progress{kind="pair"} 2' 'marrowvex_games_begun_total{kind="pair"} 3' \
  'marrowvex_refusals_total{reason="address_limit"} 1' 'marrowvex_rounds_total 4'; do
  has_line "$work/a-scrape.txt" "$check" || fail "a's scrape has no line '$check'"
done
if grep '^marrowvex_drops_total' "$work/a-scrape.txt" | grep -qv ' 0$'; then
  fail "a dropped clients: $(grep '^marrowvex_drops_total' "$work/a-scrape.txt" | grep -v ' 0$')"
fi

# --- Stopping a tells its players goodbye and leaves b's game playing.
touch "$work/stopping"
kill -TERM "$pid_a"
for name in crowd-first crowd-second; do
  expect_transcript "$name" greeted accepted "partner: C_LOVE" Bye! closed
done
expect_transcript other-first greeted accepted "partner: C_ZOMBIES" Bye! closed
expect_transcript other-second greeted accepted "partner: C_DEATH" Bye! closed
wait_until 15 has_line "$work/a.log" \
  "server ended: games 3, against the computer 0, stopped 2, refused 1, dropped 0" ||
  fail "a did not end with the expected summary"
touch "$work/stopped"
expect_transcript kept-first greeted accepted "partner: C_ZOMBIES" "partner: C_DEATH" \
  "partner: C_LOVE" closed
expect_transcript kept-second greeted accepted "partner: C_LOVE" "partner: C_LOVE" \
  "partner: C_DEATH" Bye! closed
wait_until 10 has_line "$work/b.log" \
  "game 2 room $b2: 127.0.0.10 vs 127.0.0.11 rounds 3 score 2:1 ended: first left" ||
  fail "b's game did not go on after a stopped"

# Neither the balancer's address nor its health checks appear in a's log: every line but the
# rooms' and the metrics' is one of the games, the refusal and the summary.
if grep -q '127\.0\.0\.1\b' "$work/a.log"; then
  fail "a logs the balancer's address: $(grep '127\.0\.0\.1\b' "$work/a.log")"
fi
has_line "$work/a.log" "metrics on 127.0.0.2:$metrics_a" || fail "a does not say where its metrics are"
others=$(grep -cv -e '^listening on ' -e '^metrics on ' "$work/a.log" || true)
((others == 5)) || fail "a's log holds $others lines besides the rooms' (3 games, a refusal and" \
  "the summary expected): $(grep -v -e '^listening on ' -e '^metrics on ' "$work/a.log")"

# --- A short load through the balancer on b's other rooms, from four addresses, while
# Prometheus scrapes b every second.
wait_until 30 curl -sf --max-time 2 "http://127.0.0.1:$prometheus_port/-/ready" -o /dev/null ||
  give_up "Prometheus did not become ready"
pairs=20
rounds=10
timeout 120 "$load" --port "$load_rooms" --pairs "$pairs" --rounds "$rounds" --pace-ms 20 \
  --source-addresses 4 --deadline-seconds 60 >"$work/load.out" 2>&1 ||
  fail "the load tool failed"
grep -q "^result: completed=$pairs failed=0 " "$work/load.out" ||
  fail "the load's games did not all complete: $(grep '^result:' "$work/load.out")"

# Once Prometheus holds what b says now, b is stopped and its summary compared with that.
scrape 127.0.0.3 "$metrics_b" >"$work/b-scrape.txt" || give_up "b's metrics cannot be scraped"
games_scraped=$(sample "$work/b-scrape.txt" 'marrowvex_games_begun_total{kind="pair"}')
computer_games=$(sample "$work/b-scrape.txt" 'marrowvex_games_begun_total{kind="computer"}')
rounds_scraped=$(sample "$work/b-scrape.txt" marrowvex_rounds_total)
stored() {
  [[ $(query 'marrowvex_games_begun_total{kind="pair"}') == "$games_scraped" &&
    $(query 'marrowvex_rounds_total') == "$rounds_scraped" ]]
}
wait_until 20 stored || give_up "Prometheus does not read back b's $games_scraped games and" \
  "$rounds_scraped rounds"
rules=$(curl -sf --max-time 5 "http://127.0.0.1:$prometheus_port/api/v1/rules")
healthy=$(jq '[.data.groups[].rules[] | select(.health == "ok")] | length' <<<"$rules")
alerts=$(grep -c '^      - alert:' "$work/alerts.yml")
((healthy == alerts)) || fail "$healthy of the $alerts alerting rules evaluate without error: $rules"

kill -TERM "$pid_b"
summary="server ended: games $((2 + pairs)), against the computer 0, stopped 0, refused 0, dropped 0"
wait_until 15 has_line "$work/b.log" "$summary" || fail "b did not end with '$summary'"
logged_rounds=0
while read -r game_rounds; do
  logged_rounds=$((logged_rounds + game_rounds))
done < <(sed -n 's/^game [0-9]* room [0-9]*: .* rounds \([0-9]*\) .*/\1/p' "$work/b.log")
((games_scraped == 2 + pairs && computer_games == 0)) ||
  fail "Prometheus read $games_scraped games and $computer_games against the computer; b began" \
    "$((2 + pairs)) pairs"
((rounds_scraped == logged_rounds && logged_rounds == 1 + 3 + pairs * rounds)) ||
  fail "Prometheus read $rounds_scraped rounds; b's game lines add up to $logged_rounds"

for name in a b; do
  [[ ! -s $work/$name.err ]] || fail "instance $name wrote to standard error: $(cat "$work/$name.err")"
done

((failures == 0)) || end_failed
echo "balancer-check: PASS: pairs met on their rooms' instances behind HAProxy, counted and logged" \
  "by their own addresses; health checks unlogged; b played on while a stopped; Prometheus read" \
  "b's $games_scraped games and $rounds_scraped rounds"
