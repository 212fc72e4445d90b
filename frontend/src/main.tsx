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

const bridge = createBridge(transportFor(transportKind(window), window, () => installFake(window)));
installBridge(bridge);

const frame = createFrame(bridge);
render(<Frame frame={frame} />, document.getElementById("app")!);
frame.start();
