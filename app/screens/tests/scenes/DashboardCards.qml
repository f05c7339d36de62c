// The eight dashboard card views over the standalone root's default state, two columns when
// wide.
import QtQuick
import QtQuick.Window
import Veyra.Widgets
import Veyra.Screens

Rectangle {
    id: scene
    color: Theme.surface
    Window.onWindowChanged: if (Window.window) AppRoot.attachWindow(Window.window)
    readonly property int columns: width > 800 ? 3 : 1
    Flow {
        anchors.fill: parent
        anchors.margins: 16
        spacing: 16
        Repeater {
            model: ["NetworkSpeedCard", "OutboundModeCard", "TrafficUsageCard",
                    "NetworkDetectionCard", "TunCard", "SystemProxyCard", "IntranetIpCard",
                    "MemoryInfoCard"]
            DashboardCardView {
                required property string modelData
                view: modelData
                width: (scene.width - 32 - 16 * (scene.columns - 1)) / scene.columns
                height: implicitHeight
            }
        }
    }
}
