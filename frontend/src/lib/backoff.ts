// Delay before reconnect attempt n (0 = first attempt since the last success).
export function reconnectDelayMs(attempt: number): number {
  if (!Number.isFinite(attempt) || attempt < 0) return 1000;
  // 2^15 already exceeds the cap; clamp the exponent so huge counts stay finite.
  return Math.min(1000 * 2 ** Math.min(attempt, 15), 30000);
}

// Reasons after which reconnecting is pointless until the user acts.
export function stopsReconnecting(reason: string): boolean {
  return reason.includes('No AI provider configured');
}
