// The traffic donut: a new data list (another list object) animates from the previous values
// over `duration`; the same list object again changes nothing. Fills what the parent gives.
import QtQuick
import Veyra.Widgets

Item {
    id: frame
    // [{value, color}]
    property var data: []
    property int duration: 300
    property var previousData: data
    property var shownData: data
    readonly property alias progress: painter.progress
    readonly property int restarts: clock.restarts

    onDataChanged: {
        if (data === shownData)
            return
        previousData = shownData
        shownData = data
        clock.restart()
    }

    DonutChartPainter {
        id: painter
        anchors.fill: parent
        previous: frame.previousData
        current: frame.shownData
        progress: 1
    }
    NumberAnimation {
        id: clock
        property int restarts: 0
        target: painter
        property: "progress"
        from: 0
        to: 1
        duration: frame.duration
        onStarted: restarts++
    }
}
