// The console worker as it was before painter workers: the same script with
// no Worker to start one, so every picture is drawn on the socket's thread.
// The input benchmark's reference. Imports run in order: Worker goes first.
import "./no-worker";
import "../../src/console-worker";
