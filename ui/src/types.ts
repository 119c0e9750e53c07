// Records of the hub's REST API as this interface reads and writes them.

export interface ProfileDTO {
  id: string; channelId: string; name: string; url: string; token?: string; snapshotUrl?: string;
  width?: number; height?: number; transport: string; createdAt: number; modifiedAt: number; deleted?: boolean;
}
export interface ChannelDTO {
  id: string; name: string; sourceToken?: string; deviceId: string; defaultProfileId?: string;
  profiles?: ProfileDTO[]; createdAt: number; modifiedAt: number; deleted?: boolean;
}
// How the hub's pulls of a device's cameras fare: live, or why not. Only
// devices whose cameras this hub pulls carry it.
export type StreamStatus = 'live' | 'connecting' | 'not_reached' | 'login_refused' | 'no_stream' | 'unsupported_codec' | 'no_video' | 'failed';
export interface DeviceDTO {
  id: string; name: string; url: string; scheme?: string; host?: string; port?: number; path?: string;
  model?: string; manufacturer?: string; firmware?: string; hardwareId?: string; urn?: string; mac?: string;
  serialNumber?: string; username?: string; password?: string; deviceType: string; isDemo?: boolean;
  color?: string; icon?: string; isOnline: boolean; streamStatus?: StreamStatus; deleted?: boolean;
  // The stored address of an ONVIF camera where nothing answered; its streams still come from where they did.
  unreachedAddress?: string;
  channels: ChannelDTO[] | null; createdAt: number; updatedAt: number;
}
export interface HubChannelDTO {
  id: string; name: string; hubId: string; channelId: string; isDeviceRecordingEnabled: boolean;
  isMotionDetectionEnabled: boolean; allowRemoteAccess: boolean; externalWorkflowId?: string;
  isEventAnalysisNotificationEnabled: boolean; isMotionDetectionNotificationEnabled: boolean;
  snapshotAnalysisEnabled: boolean; snapshotIntervalSeconds: number; createdAt: number; modifiedAt: number;
  deleted?: boolean; hubProfiles?: unknown[]; channels?: ChannelDTO; deviceId?: string;
}
export interface HubDTO { id: string; name: string; hubChannels?: HubChannelDTO[]; devices?: DeviceDTO[] }
export interface GroupDTO {
  id: string; name: string; icon: string; color: string; preferHDStream: boolean; channelIds: string[] | null; isDemo: boolean;
}
export interface GroupInputDTO { name: string; icon: string; color: string; preferHDStream: boolean; channelIds: string[] }
export interface AccountCameraDTO {
  channelId: string; deviceId: string; name: string; kind: string; hubId?: string; hubName?: string;
  hubChannelId?: string; eventsCameraId: string; status: string; recording: boolean; motionEnabled: boolean;
  aiEnabled: boolean; groupIds: string[] | null; maxHeight: number; icon: string; color: string; thumbnailUrl: string;
  batteryPercentage?: number; isCharging?: boolean; viewerCount?: number;
}
export interface OnvifRecord {
  hostname: string; port: string | number; path: string; urn: string; mac?: string; hardware?: string;
  name?: string; location?: string; types?: string[];
}
export interface ConfigDTO {
  isOnboardingCompleted: boolean; autoUpdateEnabled: boolean; autoUpdateTime: string; updateChannel: string;
  timeFormat: string; analyticsEnabled?: boolean;
}
export interface UpdateInfoDTO {
  status: string; currentVersion: string; newVersion?: string; channel?: string; releasedAt?: string;
  error?: string; progress?: number; managedBy?: string;
}
export interface BuildInfoDTO {
  version: string; environment: string; buildMode: string; buildDate: string; commitSHA: string; updateChannel: string;
}
export interface HealthDTO { status: string; version: string; pid: number; uptimeSeconds: number; startedAt: string; platformWebURL: string }
export interface UserDTO {
  id: string; email: string; name?: string; avatarUrl?: string; address?: string; city?: string; phoneNumber?: string;
  country?: string; createdAt: number; updatedAt: number; storage?: { usedMB?: number; limitMB?: number; availableMB?: number };
}
export interface EventStorageDTO { count: number; totalBytes: number; path: string; canOpen: boolean; cannotOpen?: 'local_only' | 'no_desktop' }
export interface ClipRendersDTO { waiting: number; rendering: number; oldestLateSeconds: number; waitingBytes: number; budgetBytes: number; givenUp: number }
export interface EventRecordingConfigDTO {
  enabled: boolean; deleteAfterUpload: boolean; preBufferDurationSeconds: number; postBufferDurationSeconds: number;
  debounceTimeoutSeconds: number; minClipDurationSeconds: number; maxClipDurationSeconds: number; outputPath: string;
  segmentDurationSeconds: number; maxSegments: number;
}
export interface FrameCaptureConfigDTO {
  maxConcurrentStreams: number; circularBufferSize: number; channelBufferSize: number; defaultFrameRate: number; defaultTargetWidth: number;
}
export interface FrameProcessingConfigDTO {
  channelBufferSize: number; maxProcessorsPerStream: number; enablePerformanceMonitoring: boolean; useGPU: boolean;
}
export interface HubChannelConfigDTO {
  hubChannelId: string;
  frameCapture: { frameRate?: number; targetWidth?: number };
  motionDetection: { enabled?: boolean; maxProcessingTimeMs: number; frameSkipCount: number; history: number; varThreshold: number };
}
export interface MaskZone { x: number; y: number; width: number; height: number }
export interface MaskConfigDTO {
  snapshotUrl: string; frameWidth: number; frameHeight: number; gridWidth: number; gridHeight: number; zones: MaskZone[];
}
export interface AssetEventDTO {
  resultId: string; name: string; time: number; duration: number; size: number; status: string;
  sessionId?: string | null; workflowId?: string | null; assetIds: string[] | null; thumbnailUrl?: string;
  metadata?: string; analysisResultJson?: string; userId?: string;
}
export interface AssetEventPage { items: AssetEventDTO[] | null; pageNumber: number; pageSize: number; totalItems: number; totalPages: number }
export interface AICreateWorkflowResponseDTO { workflowId: string; name: string; prompt: string; schema: string }
export interface PushMessage { action: string; data?: unknown }
