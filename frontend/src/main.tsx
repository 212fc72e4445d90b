import { render } from "preact";
import { createBridge, installBridge, transportFor, transportKind } from "./bridge/bridge";
import { installFake } from "./bridge/fake";
import { installDropGuard } from "./frame/dropGuard";
import { Frame } from "./frame/Frame";
import { createFrame } from "./frame/state";
import { lang } from "./texts/lang";
import "./styles.css";

installDropGuard(window);
document.documentElement.lang = lang.value;

// Only test and dev builds carry the fake; the embedded page has none.
declare const __WITH_FAKE__: boolean;
const fake = __WITH_FAKE__
  ? () => installFake(window)
  : () => {
      throw new Error("this build of the page has no in-page fake backend");
    };
const bridge = createBridge(transportFor(transportKind(window), window, fake));
installBridge(bridge);

const frame = createFrame(bridge);
render(<Frame frame={frame} />, document.getElementById("app")!);
frame.start();
