#!/usr/bin/env bash
# Starts the real server with AI settings in its environment and checks what start-up logs.
set -euo pipefail
server=$1
fake=$2
work=$(mktemp -d)
trap 'kill $fake_pid 2>/dev/null || true; rm -rf "$work"' EXIT
mkfifo "$work/in"
"$fake" "$work" < "$work/in" > "$work/port" &
fake_pid=$!
exec 3> "$work/in"
for _ in $(seq 50); do [ -s "$work/port" ] && break; sleep 0.1; done
port=$(cat "$work/port")

# Runs the server for a moment with only the given variables; prints its log.
run() {
  env -i PATH=/usr/bin:/bin HOME="$work" XDG_CONFIG_HOME="$work/config" NO_PROXY='*' AWS_EC2_METADATA_DISABLED=true \
    GCE_METADATA_HOST=127.0.0.1:9 NO_COLOR=1 "$@" timeout 3 "$server" --standalone --port 0 2>&1 || true
}
fail() { echo "FAIL: $*"; exit 1; }

out=$(run LUMVEXDB_LOG=debug LUMVEXDB_AI_PROVIDER=openai-generic LUMVEXDB_AI_API_KEY=key-text-42 \
  LUMVEXDB_AI_BASE_URL="http://127.0.0.1:$port/v1")
grep -q "listening on" <<<"$out" || fail "server did not serve"
grep -q "AI configured provider=openai-generic model=gpt-4o-mini base_url=http://127.0.0.1:$port/v1 region=(none) timeout_secs=60" <<<"$out" \
  || fail "no AI configured event: $out"
! grep -q "key-text-42" <<<"$out" || fail "key text logged"
[ "$(echo "$out" | grep -c 'Registered AI provider factory')" -eq 7 ] || fail "factory events"
order=$(grep 'Registered AI provider factory' <<<"$out" | sed 's/.*provider=\([^ ]*\).*/\1/' | tr '\n' ' ')
[ "$order" = "openai openai-generic anthropic google-ai azure-openai aws-bedrock vertex-ai " ] || fail "factory order: $order"

out=$(run LUMVEXDB_AI_ENABLED=" false " LUMVEXDB_AI_API_KEY=k)
grep -q "listening on" <<<"$out" || fail "server did not serve (disabled)"
[ "$(echo "$out" | grep -c 'lumvexdb_ai')" -eq 1 ] || fail "more than the disabled event: $out"
grep -q "AI explicitly disabled via LUMVEXDB_AI_ENABLED" <<<"$out" || fail "no disabled event"

out=$(run LUMVEXDB_AI_API_KEY=k LUMVEXDB_AI_BASE_URL="HTTPS://example.invalid")
grep -q "listening on" <<<"$out" || fail "server did not serve (bad url)"
grep -q "ERROR lumvexdb_ai::config: AI base URL must include protocol (http:// or https://) url=HTTPS://example.invalid" <<<"$out" \
  || fail "no url error: $out"

out=$(run LUMVEXDB_AI_API_KEY=k LUMVEXDB_AI_PROVIDER=OpenAI)
grep -q "listening on" <<<"$out" || fail "server did not serve (unknown provider)"
grep -q "WARN lumvexdb_ai::factory: Unknown AI provider provider=OpenAI" <<<"$out" || fail "no unknown-provider warning: $out"
out=$(run LUMVEXDB_AI_PROVIDER=aws-bedrock AWS_REGION=eu-central-1 AWS_ENDPOINT_URL_BEDROCK_RUNTIME="http://127.0.0.1:$port")
grep -q "listening on" <<<"$out" || fail "server did not serve (bedrock)"
grep -q "AI configured provider=aws-bedrock model=amazon.nova-lite-v1:0" <<<"$out" || fail "no bedrock AI configured event: $out"

out=$(run LUMVEXDB_AI_PROVIDER=aws-bedrock)
grep -q "WARN lumvexdb_ai::config: aws-bedrock requires AWS_REGION to be set" <<<"$out" || fail "no region warning: $out"
echo "start-up AI checks passed"
