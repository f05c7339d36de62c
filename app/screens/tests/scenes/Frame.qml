// The page frame with a page installed: title bar, keyword chips, floating button, a donut,
// a line chart and waves, the window header, and a sheet open (side sheet when wide, bottom
// sheet when narrow).
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Veyra.Widgets

Item {
    id: scene

    Component {
        id: rail
        Rectangle {
            implicitWidth: 80
            color: Theme.surfaceContainer
            Column {
                anchors.horizontalCenter: parent.horizontalCenter
                y: 16
                spacing: 24
                Repeater {
                    model: [0xE5DA, 0xE0A2, 0xE189]
                    Text {
                        text: Icons.glyph(modelData)
                        font.family: Icons.family
                        font.pixelSize: 24
                        color: Theme.onSurfaceVariant
                    }
                }
            }
        }
    }
    Component {
        id: bar
        Rectangle {
            implicitHeight: 80
            color: Theme.surfaceContainer
            Row {
                anchors.centerIn: parent
                spacing: 64
                Repeater {
                    model: [0xE5DA, 0xE0A2, 0xE189]
                    Text {
                        text: Icons.glyph(modelData)
                        font.family: Icons.family
                        font.pixelSize: 24
                        color: Theme.onSurfaceVariant
                    }
                }
            }
        }
    }
    Component {
        id: refreshAction
        FrameIconButton { glyph: Icons.glyph(0xE514); accessibleName: "Refresh" }
    }
    Component {
        id: startButton
        Rectangle {
            width: 56
            height: 56
            radius: 16
            color: Theme.primaryContainer
            Accessible.name: "Start"
            Accessible.role: Accessible.Button
            Text {
                anchors.centerIn: parent
                text: Icons.glyph(0xE047)
                font.family: Icons.family
                font.pixelSize: 24
                color: Theme.onPrimaryContainer
            }
        }
    }
    Component {
        id: sheetBody
        Column {
            padding: 16
            spacing: 8
            Repeater {
                model: ["Stack mode", "Auto route", "Strict route"]
                Text { text: modelData; font: Theme.bodyLarge; color: Theme.onSurface }
            }
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        WindowHeader { Layout.fillWidth: true }
        PageStack {
            id: stack
            Layout.fillWidth: true
            Layout.fillHeight: true
            initialItem: CommonScaffold {
                id: frame
                title: Texts.dashboard
                sideNavigationBar: scene.width > 600 ? rail : null
                bottomNavigationBar: scene.width > 600 ? null : bar
                Component.onCompleted: {
                    scaffoldState.installPageParts([refreshAction], startButton, function (t) {}, null)
                    scaffoldState.addPageKeyword("GLOBAL")
                    scaffoldState.addPageKeyword("DIRECT")
                    scaffoldState.addPageKeyword("google.com")
                    scaffoldState.loading = true
                }

                GridLayout {
                    anchors.fill: parent
                    anchors.margins: 16
                    columns: scene.width > 600 ? 3 : 1
                    rowSpacing: 16
                    columnSpacing: 16
                    Rectangle {
                        Layout.fillWidth: true
                        Layout.preferredHeight: 150
                        radius: 12
                        color: Theme.surfaceContainer
                        Text { x: 16; y: 12; text: Texts.trafficUsage; font: Theme.titleSmall; color: Theme.onSurface }
                        DonutChartFrame {
                            x: 16; y: 40; width: 100; height: 100
                            chartData: [{ value: 3200, color: Theme.primary }, { value: 12800, color: Theme.tertiary }]
                        }
                    }
                    Rectangle {
                        Layout.fillWidth: true
                        Layout.preferredHeight: 150
                        radius: 12
                        color: Theme.surfaceContainer
                        Text { x: 16; y: 12; text: Texts.networkSpeed; font: Theme.titleSmall; color: Theme.onSurface }
                        LineChart {
                            x: 0; y: 40; width: parent.width; height: 100
                            color: Theme.primary
                            chartData: [[0, 3], [1, 8], [2, 4], [3, 9], [4, 6], [5, 12], [6, 7]]
                        }
                    }
                    Rectangle {
                        Layout.fillWidth: true
                        Layout.preferredHeight: 150
                        radius: 12
                        color: Theme.surfaceContainer
                        clip: true
                        WavePainter { anchors.fill: parent; heightFactor: 0.35; color: Qt.rgba(Theme.primary.r, Theme.primary.g, Theme.primary.b, 0.2); period: 1000000 }
                        WavePainter { anchors.fill: parent; heightFactor: 0.9; color: Qt.rgba(Theme.primary.r, Theme.primary.g, Theme.primary.b, 0.3); period: 1000000 }
                        Text { x: 16; y: 12; text: "Memory 128 MB"; font: Theme.titleSmall; color: Theme.onSurface }
                    }
                    Item { Layout.fillHeight: true }
                }
            }
        }
    }

    Timer {
        interval: 50
        running: true
        onTriggered: Sheets.showSheet(frame, "TUN", sheetBody)
    }
}
