import type { ModelInfo, Profile, Tuning } from "../types";
import { fakeModel } from "./state";

// The shipped catalogue (config/models.json and config/profiles.json) as the
// native side lists it, so the fake shows the rows a user meets. Nothing is
// downloaded here; the fake's default state marks what is.

export interface FileSource {
  file: string;
  url: string;
  bytes: number;
}

type CatalogueRow = Partial<ModelInfo> & Pick<ModelInfo, "id" | "name" | "sizeGB" | "files" | "enabled" | "defaultArgs">;

export const CATALOGUE: CatalogueRow[] = [
  {
    "id": "z-image-turbo",
    "name": "Z-Image Turbo (Q4_K)",
    "sizeGB": 6.7,
    "files": [
      "z_image_turbo-Q4_K.gguf",
      "ae.safetensors",
      "Qwen3-4B-Instruct-2507-Q4_K_M.gguf"
    ],
    "enabled": true,
    "note": "Empfohlen: schnell (8 Schritte), schreibt lesbaren Text ins Bild; laeuft ab etwa 4 GB Grafikspeicher.",
    "defaultArgs": [
      "--cfg-scale",
      "1.0",
      "--steps",
      "8",
      "--sampling-method",
      "euler",
      "--diffusion-fa"
    ],
    "maxPixels": 2097152
  },
  {
    "id": "sd-turbo",
    "name": "SD-Turbo (CPU-tauglich)",
    "sizeGB": 5.23,
    "files": [
      "sd_turbo.safetensors",
      "RealESRGAN_x4plus_anime_6B.pth"
    ],
    "enabled": true,
    "note": "Klein und schnell, auch ohne Grafikkarte nutzbar; 512 x 512 Pixel in 1 bis 4 Schritten.",
    "defaultArgs": [
      "--cfg-scale",
      "1.0",
      "--steps",
      "1",
      "--sampling-method",
      "euler_a",
      "-W",
      "512",
      "-H",
      "512"
    ],
    "license": {
      "name": "Stability AI Community License",
      "url": "https://huggingface.co/stabilityai/sd-turbo/blob/main/LICENSE.md",
      "text": {
        "de": "SD-Turbo steht unter der Stability AI Community License. Nutzung fuer Forschung, privat und nicht-kommerziell ist erlaubt; kommerzielle Nutzung ist nur fuer Personen und Unternehmen mit weniger als 1 Mio. US-Dollar Jahresumsatz frei, darueber ist eine Enterprise-Lizenz von Stability AI noetig. Es gelten die Nutzungsrichtlinien von Stability AI. Massgeblich ist allein der verlinkte Lizenztext.",
        "en": "SD-Turbo is released under the Stability AI Community License. Research, personal and non-commercial use is permitted; commercial use is free only for individuals and organisations with less than USD 1 million in annual revenue, above that an enterprise licence from Stability AI is required. Stability AI's acceptable use policy applies. Only the linked licence text is binding."
      }
    }
  },
  {
    "id": "sdxl-turbo",
    "name": "SDXL-Turbo",
    "sizeGB": 7.28,
    "files": [
      "sd_xl_turbo_1.0_fp16.safetensors",
      "sdxl_vae-fp16-fix.safetensors"
    ],
    "enabled": false,
    "note": "Bessere Bilder als SD-Turbo bei 512 x 512 Pixeln in 1 bis 4 Schritten; braucht mehr Speicher.",
    "defaultArgs": [
      "--cfg-scale",
      "1.0",
      "--steps",
      "1",
      "--sampling-method",
      "euler_a",
      "-W",
      "512",
      "-H",
      "512"
    ],
    "license": {
      "name": "Stability AI Community License",
      "url": "https://huggingface.co/stabilityai/sdxl-turbo/blob/main/LICENSE.md",
      "text": {
        "de": "SDXL-Turbo steht unter einer Lizenz von Stability AI (Community License; aeltere Fassungen des Repos nennen die Non-Commercial Research Community License). Nutzung fuer Forschung, privat und nicht-kommerziell ist erlaubt; kommerzielle Nutzung ist nur unter den Bedingungen der Lizenz erlaubt (Umsatzgrenze 1 Mio. US-Dollar bzw. eigene Lizenz von Stability AI). Massgeblich ist allein der verlinkte Lizenztext.",
        "en": "SDXL-Turbo is released under a Stability AI licence (Community License; older revisions of the repository name the Non-Commercial Research Community License). Research, personal and non-commercial use is permitted; commercial use only under the licence's terms (USD 1 million revenue threshold or a separate licence from Stability AI). Only the linked licence text is binding."
      }
    }
  },
  {
    "id": "flux1-schnell",
    "name": "FLUX.1 schnell (Q4_0)",
    "sizeGB": 17.26,
    "files": [
      "flux1-schnell-q4_0.gguf",
      "ae.safetensors",
      "clip_l.safetensors",
      "t5xxl_fp16.safetensors"
    ],
    "enabled": true,
    "note": "Sehr gute Bildqualitaet in 4 Schritten; der T5-Textencoder braucht rund 10 GB Arbeitsspeicher.",
    "defaultArgs": [
      "--cfg-scale",
      "1.0",
      "--steps",
      "4",
      "--sampling-method",
      "euler",
      "--clip-on-cpu"
    ],
    "maxPixels": 2097152
  },
  {
    "id": "flux1-dev",
    "name": "FLUX.1 dev (Q4_K)",
    "sizeGB": 17.3,
    "files": [
      "flux1-dev-q4_k.gguf",
      "ae.safetensors",
      "clip_l.safetensors",
      "t5xxl_fp16.safetensors"
    ],
    "enabled": false,
    "note": "Hoechste FLUX-Qualitaet ab 20 Schritten; nur nicht-kommerziell, Zugangstoken noetig.",
    "requiresToken": true,
    "defaultArgs": [
      "--cfg-scale",
      "1.0",
      "--steps",
      "20",
      "--sampling-method",
      "euler",
      "--clip-on-cpu"
    ],
    "maxPixels": 2097152,
    "license": {
      "name": "FLUX.1 [dev] Non-Commercial License",
      "url": "https://huggingface.co/black-forest-labs/FLUX.1-dev/blob/main/LICENSE.md",
      "text": {
        "de": "FLUX.1 [dev] von Black Forest Labs steht unter der FLUX.1 [dev] Non-Commercial License. Modell und abgeleitete Modelle duerfen nur nicht-kommerziell genutzt werden (privat, Forschung, Tests); fuer kommerzielle Nutzung ist eine eigene Lizenz von Black Forest Labs noetig. An den erzeugten Bildern beansprucht Black Forest Labs laut Lizenz keine Eigentumsrechte; die Einschraenkungen der Lizenz gelten trotzdem. Das Hugging-Face-Repo von FLUX.1-dev (Quelle des VAE) ist gesperrt: Bedingungen dort annehmen und einen Zugangstoken hinterlegen. Massgeblich ist allein der verlinkte Lizenztext.",
        "en": "FLUX.1 [dev] by Black Forest Labs is released under the FLUX.1 [dev] Non-Commercial License. The model and derivatives may only be used for non-commercial purposes (personal, research, testing); commercial use requires a separate licence from Black Forest Labs. According to the licence, Black Forest Labs claims no ownership of generated outputs; the licence's restrictions still apply. The Hugging Face repository of FLUX.1-dev (source of the VAE) is gated: accept the terms there and store an access token. Only the linked licence text is binding."
      }
    }
  },
  {
    "id": "flux1-kontext-dev",
    "name": "FLUX.1 Kontext dev (Q4_K_M, Bildbearbeitung)",
    "sizeGB": 17.3,
    "files": [
      "flux1-kontext-dev-Q4_K_M.gguf",
      "ae.safetensors",
      "clip_l.safetensors",
      "t5xxl_fp16.safetensors"
    ],
    "enabled": false,
    "note": "Bearbeitet vorhandene Bilder per Textanweisung; nur nicht-kommerziell, Zugangstoken noetig.",
    "requiresToken": true,
    "defaultArgs": [
      "--cfg-scale",
      "1.0",
      "--steps",
      "20",
      "--sampling-method",
      "euler",
      "--clip-on-cpu"
    ],
    "edit": true,
    "license": {
      "name": "FLUX.1 [dev] Non-Commercial License",
      "url": "https://huggingface.co/black-forest-labs/FLUX.1-Kontext-dev/blob/main/LICENSE.md",
      "text": {
        "de": "FLUX.1 Kontext [dev] von Black Forest Labs steht unter der FLUX.1 [dev] Non-Commercial License. Modell und abgeleitete Modelle duerfen nur nicht-kommerziell genutzt werden (privat, Forschung, Tests); fuer kommerzielle Nutzung ist eine eigene Lizenz von Black Forest Labs noetig. An den erzeugten Bildern beansprucht Black Forest Labs laut Lizenz keine Eigentumsrechte; die Einschraenkungen der Lizenz gelten trotzdem. Das Hugging-Face-Repo des VAE (FLUX.1-dev) ist gesperrt: Bedingungen dort annehmen und einen Zugangstoken hinterlegen. Massgeblich ist allein der verlinkte Lizenztext.",
        "en": "FLUX.1 Kontext [dev] by Black Forest Labs is released under the FLUX.1 [dev] Non-Commercial License. The model and derivatives may only be used for non-commercial purposes (personal, research, testing); commercial use requires a separate licence from Black Forest Labs. According to the licence, Black Forest Labs claims no ownership of generated outputs; the licence's restrictions still apply. The Hugging Face repository of the VAE (FLUX.1-dev) is gated: accept the terms there and store an access token. Only the linked licence text is binding."
      }
    }
  },
  {
    "id": "qwen-image",
    "name": "Qwen-Image (Q4_K_M)",
    "sizeGB": 18.04,
    "files": [
      "Qwen_Image-Q4_K_M.gguf",
      "qwen_image_vae.safetensors",
      "Qwen2.5-VL-7B-Instruct.Q4_K_M.gguf"
    ],
    "enabled": false,
    "note": "Stark bei Text im Bild, auch Chinesisch; gross, ab etwa 12 GB Grafikspeicher mit Auslagerung.",
    "defaultArgs": [
      "--cfg-scale",
      "2.5",
      "--steps",
      "20",
      "--sampling-method",
      "euler",
      "--flow-shift",
      "3",
      "--diffusion-fa"
    ],
    "maxPixels": 2097152
  },
  {
    "id": "qwen-image-edit",
    "name": "Qwen-Image-Edit 2509 (Q4_K_M, Bildbearbeitung)",
    "sizeGB": 18.89,
    "files": [
      "Qwen-Image-Edit-2509-Q4_K_M.gguf",
      "qwen_image_vae.safetensors",
      "Qwen2.5-VL-7B-Instruct.Q4_K_M.gguf"
    ],
    "enabled": true,
    "note": "Bearbeitet Bilder per Textanweisung (Version 2509); gross, ab etwa 12 GB Grafikspeicher mit Auslagerung.",
    "defaultArgs": [
      "--cfg-scale",
      "2.5",
      "--steps",
      "20",
      "--sampling-method",
      "euler",
      "--flow-shift",
      "3",
      "--diffusion-fa"
    ],
    "edit": true
  },
  {
    "id": "wan2.1-t2v-1.3b",
    "name": "Wan 2.1 T2V 1.3B (Video)",
    "sizeGB": 9.13,
    "files": [
      "wan2.1_t2v_1.3B_fp16.safetensors",
      "wan_2.1_vae.safetensors",
      "umt5-xxl-encoder-Q8_0.gguf"
    ],
    "enabled": true,
    "note": "Kleines Videomodell: Text zu Video, 16 Bilder pro Sekunde, bis 5 Sekunden, am besten 832 x 480 Pixel.",
    "defaultArgs": [
      "--cfg-scale",
      "6.0",
      "--sampling-method",
      "euler",
      "--flow-shift",
      "3.0",
      "--diffusion-fa"
    ],
    "video": {
      "fps": 16,
      "max_seconds": 5
    }
  },
  {
    "id": "wan2.2-ti2v-5b",
    "name": "Wan 2.2 TI2V 5B (Q8_0, Video)",
    "sizeGB": 12.85,
    "files": [
      "Wan2.2-TI2V-5B-Q8_0.gguf",
      "wan2.2_vae.safetensors",
      "umt5-xxl-encoder-Q8_0.gguf"
    ],
    "enabled": false,
    "note": "Videomodell fuer Text oder Startbild, 24 Bilder pro Sekunde, bis 5 Sekunden; der VAE braucht viel Grafikspeicher.",
    "defaultArgs": [
      "--cfg-scale",
      "6.0",
      "--sampling-method",
      "euler",
      "--flow-shift",
      "3.0",
      "--diffusion-fa"
    ],
    "video": {
      "fps": 24,
      "max_seconds": 5
    }
  },
  {
    "id": "minimax-h3",
    "name": "MiniMax-H3 FL2VA (Q4_K_M, Video mit Ton)",
    "sizeGB": 40.32,
    "files": [
      "minimax_h3_fl2va-Q4_K_M.gguf",
      "minimax_h3_video_vae_fp16.safetensors",
      "minimax_h3_audio_vae_fp32.safetensors",
      "qwen3vl_32b_minimax_h3-Q4_K_M.gguf"
    ],
    "enabled": false,
    "note": "Video mit Ton; sehr gross (rund 40 GB), nur fuer 24-GB-Karten mit viel Arbeitsspeicher; Ton braucht ffmpeg.",
    "defaultArgs": [
      "--cfg-scale",
      "1.0",
      "--rng",
      "cpu",
      "--diffusion-fa"
    ],
    "video": {
      "fps": 24,
      "max_seconds": 5
    },
    "sound": true,
    "license": {
      "name": "MiniMax-H3 Community License Agreement",
      "url": "https://huggingface.co/MiniMaxAI/MiniMax-H3",
      "text": {
        "de": "MiniMax-H3 steht unter dem MiniMax-H3 Community License Agreement des Herstellers MiniMax. Die Bedingungen (insbesondere zu kommerzieller Nutzung und Nutzungsbeschraenkungen) vor dem Laden auf der verlinkten Seite lesen. Massgeblich ist allein der dort veroeffentlichte Lizenztext.",
        "en": "MiniMax-H3 is released under MiniMax's MiniMax-H3 Community License Agreement. Read the terms (in particular on commercial use and use restrictions) on the linked page before downloading. Only the licence text published there is binding."
      }
    }
  }
];

// Where each required file of a model comes from and how large it is: what
// the size probes and the transfers of the fake see.
export const SOURCES: Record<string, FileSource[]> = {
  "z-image-turbo": [
    {
      "file": "z_image_turbo-Q4_K.gguf",
      "url": "https://huggingface.co/leejet/Z-Image-Turbo-GGUF/resolve/main/z_image_turbo-Q4_K.gguf",
      "bytes": 3864250304
    },
    {
      "file": "ae.safetensors",
      "url": "https://huggingface.co/Comfy-Org/z_image_turbo/resolve/main/split_files/vae/ae.safetensors",
      "bytes": 335000000
    },
    {
      "file": "Qwen3-4B-Instruct-2507-Q4_K_M.gguf",
      "url": "https://huggingface.co/unsloth/Qwen3-4B-Instruct-2507-GGUF/resolve/main/Qwen3-4B-Instruct-2507-Q4_K_M.gguf",
      "bytes": 2497281120
    }
  ],
  "sd-turbo": [
    {
      "file": "sd_turbo.safetensors",
      "url": "https://huggingface.co/stabilityai/sd-turbo/resolve/main/sd_turbo.safetensors",
      "bytes": 5210000000
    },
    {
      "file": "RealESRGAN_x4plus_anime_6B.pth",
      "url": "https://github.com/xinntao/Real-ESRGAN/releases/download/v0.2.2.4/RealESRGAN_x4plus_anime_6B.pth",
      "bytes": 17900000
    }
  ],
  "sdxl-turbo": [
    {
      "file": "sd_xl_turbo_1.0_fp16.safetensors",
      "url": "https://huggingface.co/stabilityai/sdxl-turbo/resolve/main/sd_xl_turbo_1.0_fp16.safetensors",
      "bytes": 3640000000
    },
    {
      "file": "sdxl_vae-fp16-fix.safetensors",
      "url": "https://huggingface.co/madebyollin/sdxl-vae-fp16-fix/resolve/main/sdxl_vae.safetensors",
      "bytes": 3640000000
    }
  ],
  "flux1-schnell": [
    {
      "file": "flux1-schnell-q4_0.gguf",
      "url": "https://huggingface.co/leejet/FLUX.1-schnell-gguf/resolve/main/flux1-schnell-q4_0.gguf",
      "bytes": 6884606880
    },
    {
      "file": "ae.safetensors",
      "url": "https://huggingface.co/black-forest-labs/FLUX.1-schnell/resolve/main/ae.safetensors",
      "bytes": 335000000
    },
    {
      "file": "clip_l.safetensors",
      "url": "https://huggingface.co/comfyanonymous/flux_text_encoders/resolve/main/clip_l.safetensors",
      "bytes": 246000000
    },
    {
      "file": "t5xxl_fp16.safetensors",
      "url": "https://huggingface.co/comfyanonymous/flux_text_encoders/resolve/main/t5xxl_fp16.safetensors",
      "bytes": 9790000000
    }
  ],
  "flux1-dev": [
    {
      "file": "flux1-dev-q4_k.gguf",
      "url": "https://huggingface.co/leejet/FLUX.1-dev-gguf/resolve/main/flux1-dev-q4_k.gguf",
      "bytes": 6925526176
    },
    {
      "file": "ae.safetensors",
      "url": "https://huggingface.co/black-forest-labs/FLUX.1-dev/resolve/main/ae.safetensors",
      "bytes": 335000000
    },
    {
      "file": "clip_l.safetensors",
      "url": "https://huggingface.co/comfyanonymous/flux_text_encoders/resolve/main/clip_l.safetensors",
      "bytes": 246000000
    },
    {
      "file": "t5xxl_fp16.safetensors",
      "url": "https://huggingface.co/comfyanonymous/flux_text_encoders/resolve/main/t5xxl_fp16.safetensors",
      "bytes": 9790000000
    }
  ],
  "flux1-kontext-dev": [
    {
      "file": "flux1-kontext-dev-Q4_K_M.gguf",
      "url": "https://huggingface.co/QuantStack/FLUX.1-Kontext-dev-GGUF/resolve/main/flux1-kontext-dev-Q4_K_M.gguf",
      "bytes": 6929000000
    },
    {
      "file": "ae.safetensors",
      "url": "https://huggingface.co/black-forest-labs/FLUX.1-dev/resolve/main/ae.safetensors",
      "bytes": 335000000
    },
    {
      "file": "clip_l.safetensors",
      "url": "https://huggingface.co/comfyanonymous/flux_text_encoders/resolve/main/clip_l.safetensors",
      "bytes": 246000000
    },
    {
      "file": "t5xxl_fp16.safetensors",
      "url": "https://huggingface.co/comfyanonymous/flux_text_encoders/resolve/main/t5xxl_fp16.safetensors",
      "bytes": 9790000000
    }
  ],
  "qwen-image": [
    {
      "file": "Qwen_Image-Q4_K_M.gguf",
      "url": "https://huggingface.co/QuantStack/Qwen-Image-GGUF/resolve/main/Qwen_Image-Q4_K_M.gguf",
      "bytes": 13102927488
    },
    {
      "file": "qwen_image_vae.safetensors",
      "url": "https://huggingface.co/Comfy-Org/Qwen-Image_ComfyUI/resolve/main/split_files/vae/qwen_image_vae.safetensors",
      "bytes": 254000000
    },
    {
      "file": "Qwen2.5-VL-7B-Instruct.Q4_K_M.gguf",
      "url": "https://huggingface.co/mradermacher/Qwen2.5-VL-7B-Instruct-GGUF/resolve/main/Qwen2.5-VL-7B-Instruct.Q4_K_M.gguf",
      "bytes": 4683072512
    }
  ],
  "qwen-image-edit": [
    {
      "file": "Qwen-Image-Edit-2509-Q4_K_M.gguf",
      "url": "https://huggingface.co/QuantStack/Qwen-Image-Edit-2509-GGUF/resolve/main/Qwen-Image-Edit-2509-Q4_K_M.gguf",
      "bytes": 13952927488
    },
    {
      "file": "qwen_image_vae.safetensors",
      "url": "https://huggingface.co/Comfy-Org/Qwen-Image_ComfyUI/resolve/main/split_files/vae/qwen_image_vae.safetensors",
      "bytes": 254000000
    },
    {
      "file": "Qwen2.5-VL-7B-Instruct.Q4_K_M.gguf",
      "url": "https://huggingface.co/mradermacher/Qwen2.5-VL-7B-Instruct-GGUF/resolve/main/Qwen2.5-VL-7B-Instruct.Q4_K_M.gguf",
      "bytes": 4683072512
    }
  ],
  "wan2.1-t2v-1.3b": [
    {
      "file": "wan2.1_t2v_1.3B_fp16.safetensors",
      "url": "https://huggingface.co/Comfy-Org/Wan_2.1_ComfyUI_repackaged/resolve/main/split_files/diffusion_models/wan2.1_t2v_1.3B_fp16.safetensors",
      "bytes": 2840000000
    },
    {
      "file": "wan_2.1_vae.safetensors",
      "url": "https://huggingface.co/Comfy-Org/Wan_2.1_ComfyUI_repackaged/resolve/main/split_files/vae/wan_2.1_vae.safetensors",
      "bytes": 254000000
    },
    {
      "file": "umt5-xxl-encoder-Q8_0.gguf",
      "url": "https://huggingface.co/city96/umt5-xxl-encoder-gguf/resolve/main/umt5-xxl-encoder-Q8_0.gguf",
      "bytes": 6040000000
    }
  ],
  "wan2.2-ti2v-5b": [
    {
      "file": "Wan2.2-TI2V-5B-Q8_0.gguf",
      "url": "https://huggingface.co/QuantStack/Wan2.2-TI2V-5B-GGUF/resolve/main/Wan2.2-TI2V-5B-Q8_0.gguf",
      "bytes": 3405000000
    },
    {
      "file": "wan2.2_vae.safetensors",
      "url": "https://huggingface.co/Comfy-Org/Wan_2.2_ComfyUI_Repackaged/resolve/main/split_files/vae/wan2.2_vae.safetensors",
      "bytes": 3405000000
    },
    {
      "file": "umt5-xxl-encoder-Q8_0.gguf",
      "url": "https://huggingface.co/city96/umt5-xxl-encoder-gguf/resolve/main/umt5-xxl-encoder-Q8_0.gguf",
      "bytes": 6040000000
    }
  ],
  "minimax-h3": [
    {
      "file": "minimax_h3_fl2va-Q4_K_M.gguf",
      "url": "https://huggingface.co/leejet/MiniMax-H3-GGUF/resolve/main/minimax_h3_fl2va-Q4_K_M.gguf",
      "bytes": 10080000000
    },
    {
      "file": "minimax_h3_video_vae_fp16.safetensors",
      "url": "https://huggingface.co/Comfy-Org/MiniMax-H3/resolve/main/vae/minimax_h3_video_vae_fp16.safetensors",
      "bytes": 10080000000
    },
    {
      "file": "minimax_h3_audio_vae_fp32.safetensors",
      "url": "https://huggingface.co/Comfy-Org/MiniMax-H3/resolve/main/vae/minimax_h3_audio_vae_fp32.safetensors",
      "bytes": 10080000000
    },
    {
      "file": "qwen3vl_32b_minimax_h3-Q4_K_M.gguf",
      "url": "https://huggingface.co/leejet/MiniMax-H3-GGUF/resolve/main/qwen3vl_32b_minimax_h3-Q4_K_M.gguf",
      "bytes": 10080000000
    }
  ]
};

// Lists the native side writes as null when empty.
export const PROFILES = [
  {
    "id": "cpu-only",
    "name": "Nur Prozessor (CPU)",
    "backend": "cpu",
    "build_flags": [
      "-DCMAKE_BUILD_TYPE=Release"
    ],
    "runtime_args": null,
    "memory": {
      "vram_gb": 0,
      "ram_gb": 16,
      "offload_to_cpu": false,
      "vae_on_cpu": false
    },
    "vae_tiling": true,
    "max_model_size_gb": 8,
    "preferred_quantization": "Q4_0",
    "threads": 0
  },
  {
    "id": "cuda-6gb",
    "name": "NVIDIA 6 GB (CUDA)",
    "backend": "cuda",
    "build_flags": [
      "-DSD_CUDA=ON",
      "-DCMAKE_BUILD_TYPE=Release"
    ],
    "runtime_args": [
      "--diffusion-fa",
      "--max-vram",
      "-1",
      "--stream-layers"
    ],
    "memory": {
      "vram_gb": 5.5,
      "ram_gb": 16,
      "offload_to_cpu": true,
      "vae_on_cpu": false
    },
    "vae_tiling": true,
    "max_model_size_gb": 10,
    "preferred_quantization": "Q4_K",
    "threads": 0
  },
  {
    "id": "cuda-8gb",
    "name": "NVIDIA 8 GB (CUDA)",
    "backend": "cuda",
    "build_flags": [
      "-DSD_CUDA=ON",
      "-DCMAKE_BUILD_TYPE=Release"
    ],
    "runtime_args": [
      "--diffusion-fa",
      "--max-vram",
      "-1",
      "--stream-layers"
    ],
    "memory": {
      "vram_gb": 7.5,
      "ram_gb": 16,
      "offload_to_cpu": true,
      "vae_on_cpu": false
    },
    "vae_tiling": true,
    "max_model_size_gb": 14,
    "preferred_quantization": "Q4_K",
    "threads": 0
  },
  {
    "id": "cuda-12gb",
    "name": "NVIDIA 12 GB (CUDA)",
    "backend": "cuda",
    "build_flags": [
      "-DSD_CUDA=ON",
      "-DCMAKE_BUILD_TYPE=Release"
    ],
    "runtime_args": [
      "--diffusion-fa",
      "--max-vram",
      "-1",
      "--stream-layers"
    ],
    "memory": {
      "vram_gb": 11.5,
      "ram_gb": 32,
      "offload_to_cpu": true,
      "vae_on_cpu": false
    },
    "vae_tiling": false,
    "max_model_size_gb": 20,
    "preferred_quantization": "Q4_K",
    "threads": 0
  },
  {
    "id": "cuda-16gb",
    "name": "NVIDIA 16 GB (CUDA)",
    "backend": "cuda",
    "build_flags": [
      "-DSD_CUDA=ON",
      "-DCMAKE_BUILD_TYPE=Release"
    ],
    "runtime_args": [
      "--diffusion-fa",
      "--max-vram",
      "-1"
    ],
    "memory": {
      "vram_gb": 15.5,
      "ram_gb": 32,
      "offload_to_cpu": true,
      "vae_on_cpu": false
    },
    "vae_tiling": false,
    "max_model_size_gb": 24,
    "preferred_quantization": "Q5_K",
    "threads": 0
  },
  {
    "id": "cuda-24gb",
    "name": "NVIDIA 24 GB (CUDA)",
    "backend": "cuda",
    "build_flags": [
      "-DSD_CUDA=ON",
      "-DCMAKE_BUILD_TYPE=Release"
    ],
    "runtime_args": [
      "--diffusion-fa"
    ],
    "memory": {
      "vram_gb": 23.5,
      "ram_gb": 32,
      "offload_to_cpu": false,
      "vae_on_cpu": false
    },
    "vae_tiling": false,
    "max_model_size_gb": 40,
    "preferred_quantization": "Q8_0",
    "threads": 0
  },
  {
    "id": "vulkan-8gb",
    "name": "Vulkan 8 GB (AMD, Intel, NVIDIA)",
    "backend": "vulkan",
    "build_flags": [
      "-DSD_VULKAN=ON",
      "-DSD_BUILD_SHARED_LIBS=ON",
      "-DCMAKE_BUILD_TYPE=Release"
    ],
    "runtime_args": [
      "--max-vram",
      "-1",
      "--stream-layers"
    ],
    "memory": {
      "vram_gb": 7.5,
      "ram_gb": 16,
      "offload_to_cpu": true,
      "vae_on_cpu": false
    },
    "vae_tiling": true,
    "max_model_size_gb": 12,
    "preferred_quantization": "Q4_0",
    "threads": 0
  },
  {
    "id": "vulkan-16gb",
    "name": "Vulkan 16 GB (AMD, Intel, NVIDIA)",
    "backend": "vulkan",
    "build_flags": [
      "-DSD_VULKAN=ON",
      "-DSD_BUILD_SHARED_LIBS=ON",
      "-DCMAKE_BUILD_TYPE=Release"
    ],
    "runtime_args": [
      "--max-vram",
      "-1"
    ],
    "memory": {
      "vram_gb": 15.5,
      "ram_gb": 32,
      "offload_to_cpu": true,
      "vae_on_cpu": false
    },
    "vae_tiling": false,
    "max_model_size_gb": 24,
    "preferred_quantization": "Q8_0",
    "threads": 0
  },
  {
    "id": "metal-16gb",
    "name": "Apple Silicon 16 GB (Metal)",
    "backend": "metal",
    "build_flags": [
      "-DSD_METAL=ON",
      "-DCMAKE_BUILD_TYPE=Release"
    ],
    "runtime_args": [
      "--diffusion-fa"
    ],
    "memory": {
      "vram_gb": 0,
      "ram_gb": 16,
      "offload_to_cpu": false,
      "vae_on_cpu": false
    },
    "vae_tiling": false,
    "max_model_size_gb": 12,
    "preferred_quantization": "Q4_K",
    "threads": 0
  }
] as unknown as Profile[];

// The tuning that a profile's and a model's arguments give, as the native side
// reads it off them.
export function tuningOf(args: readonly string[]): Required<Tuning> {
  const has = (flag: string) => args.includes(flag);
  return {
    vae: has("--vae-on-cpu") ? "cpu" : "gpu",
    text_encoder: has("--clip-on-cpu") ? "cpu" : "gpu",
    vae_tiling: has("--vae-tiling") ? "on" : "off",
    offload: has("--offload-to-cpu") ? "on" : "off",
  };
}

// A profile's engine arguments.
export function profileArgs(p: Profile): string[] {
  return [
    ...(p.runtime_args ?? []),
    ...(p.vae_tiling ? ["--vae-tiling"] : []),
    ...(p.memory?.offload_to_cpu ? ["--offload-to-cpu"] : []),
    ...(p.memory?.vae_on_cpu ? ["--vae-on-cpu"] : []),
    ...(p.threads > 0 ? ["--threads", String(p.threads)] : []),
  ];
}

// The catalogue as ListModels rows for the given profile; the named models
// have all their files, and so every other model that shares one of them.
export function catalogueModels(profileId: string, present: readonly string[]): ModelInfo[] {
  const profile = PROFILES.find((p) => p.id === profileId);
  const base = profile ? profileArgs(profile) : [];
  const files = new Set(CATALOGUE.filter((r) => present.includes(r.id)).flatMap((r) => r.files));
  return CATALOGUE.map((row) => {
    const haveFiles = row.files.filter((f) => files.has(f));
    const missingFiles = row.files.filter((f) => !files.has(f));
    const tuningDefault = tuningOf([...base, ...row.defaultArgs]);
    if (profile?.backend === "cpu") Object.assign(tuningDefault, { vae: "cpu", text_encoder: "cpu" });
    return fakeModel({ ...row, haveFiles, missingFiles, downloaded: missingFiles.length === 0, tuningDefault });
  });
}
