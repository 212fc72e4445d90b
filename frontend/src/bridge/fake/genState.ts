import type { SourceFile } from "../types";

// What the fake knows about image and video jobs: the pace of its engine and
// the answers of the platform around them. Tests change it through the hook.
export interface GenFakeState {
  // Milliseconds between two progress lines of the engine (and two polls of a
  // video job).
  stepMs: number;
  // Steps when neither the request nor the model's default arguments set any.
  defaultSteps: number;
  // Whether the engine still has to read the model's weights before its next
  // job (true after every start of the server).
  coldEngine: boolean;
  // Sampling steps of a video job without steps of its own.
  videoSteps: number;
  // A save that fails: the message results carry as `saveError`.
  saveError: string;
  // The platform's photo library.
  photos: boolean;
  photoFiles: SourceFile[];
}

export function defaultGenState(): GenFakeState {
  return {
    stepMs: 150,
    defaultSteps: 20,
    coldEngine: true,
    videoSteps: 12,
    saveError: "",
    photos: false,
    photoFiles: [],
  };
}
