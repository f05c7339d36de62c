// The floating start button: empty until the engine is initialised with a profile that has
// groups; 56 high, 120 wide while stopped and 150 while running (200 ms), a start symbol that
// turns into a pause symbol, then "连接" or the run time.
import QtQuick
import QtQuick.Controls
import Veyra.Widgets

Item {
    id: startButton
    objectName: "startButton"
    property QtObject model: null
    readonly property bool shown: model !== null && model.shown
    readonly property bool running: model !== null && model.isStart
    // 1 while running, 0 while stopped.
    property real progress: running ? 1 : 0
    Behavior on progress { NumberAnimation { duration: 200 } }

    implicitWidth: shown ? 120 + 30 * progress : 0
    implicitHeight: shown ? 56 : 0
    width: implicitWidth
    height: implicitHeight

    AbstractButton {
        id: fab
        objectName: "startButtonFab"
        anchors.fill: parent
        visible: startButton.shown
        Accessible.role: Accessible.Button
        Accessible.name: label.text
        onClicked: startButton.model.press()
        background: Rectangle {
            radius: 16
            color: fab.pressed ? Qt.darker(Theme.primaryContainer, 1.08) : Theme.primaryContainer
        }
        contentItem: Row {
            Item {
                id: iconBox
                width: 56
                height: 56
                // Start: a triangle; running: two bars, the triangle folding into them.
                Canvas {
                    id: icon
                    anchors.centerIn: parent
                    width: 24
                    height: 24
                    readonly property real p: startButton.progress
                    readonly property color ink: Theme.onPrimaryContainer
                    onPChanged: requestPaint()
                    onInkChanged: requestPaint()
                    // Each corner from the triangle's half (p = 0) to its bar (p = 1).
                    readonly property var halves: [
                        [[8, 5, 6, 5], [13.5, 8.5, 10, 5], [13.5, 15.5, 10, 19], [8, 19, 6, 19]],
                        [[13.5, 8.5, 14, 5], [19, 12, 18, 5], [19, 12, 18, 19], [13.5, 15.5, 14, 19]]
                    ]
                    onPaint: {
                        const ctx = getContext("2d")
                        ctx.reset()
                        ctx.fillStyle = ink
                        for (const half of halves) {
                            ctx.beginPath()
                            half.forEach((c, i) => {
                                const x = c[0] + (c[2] - c[0]) * p
                                const y = c[1] + (c[3] - c[1]) * p
                                if (i === 0)
                                    ctx.moveTo(x, y)
                                else
                                    ctx.lineTo(x, y)
                            })
                            ctx.closePath()
                            ctx.fill()
                        }
                    }
                }
            }
            Text {
                id: label
                objectName: "startButtonText"
                width: startButton.width - iconBox.width
                height: 56
                text: startButton.model ? startButton.model.text : ""
                font.family: Theme.titleMedium.family
                font.pixelSize: Theme.titleMedium.pixelSize
                font.weight: Font.Medium
                color: Theme.onPrimaryContainer
                verticalAlignment: Text.AlignVCenter
                elide: Text.ElideRight
                textFormat: Text.PlainText
            }
        }
    }
}
