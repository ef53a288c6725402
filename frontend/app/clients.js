// The service client and the device bridge of the page.
import { ServiceApiClient } from "../api/service_api_client.js";
import { DeviceBridge } from "../device/device_bridge.js";

export const makeServiceClient = (serviceOrigin, deviceBridge) => new ServiceApiClient(serviceOrigin, deviceBridge);
export const makeDeviceBridge = (tokenSource, invoke) => new DeviceBridge(tokenSource, invoke);
